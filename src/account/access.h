// The access check that the list and start commands run before they ask
// the service for anything, and the opening those commands share.
#pragma once

#include <cstdio>

#include "account/account_service.h"
#include "account/config.h"
#include "platform/result.h"

namespace velmora {

// Whether the stored token belongs to this computer. A device registered
// from another host is deleted at the service and the token is cleared
// (access refused, no error); when the service refuses that deletion the
// result is an already-reported error: the run ends with status 1 and no
// further message. Otherwise an error when the device information is not
// available or when this run cannot tell whether the host is the same.
Result<bool> checkAccess(config& cfg);
Result<bool> checkAccess(config& cfg, AccountService& service);

// The opening of "vpn list", "vpn start", "proxy list" and "proxy start":
// load the token, check access, and report why the command cannot go on.
// True when the handler may go on, false when it ends normally after the
// message given here; an error (already reported) when the run must end
// with status 1: the handler gives it back as it is.
Result<bool> openSession(config& cfg);
Result<bool> openSession(config& cfg, AccountService& service, std::FILE* out);

}  // namespace velmora
