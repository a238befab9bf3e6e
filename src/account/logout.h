// The logout command: after the user confirms, unregister the device at
// the service and clear the stored token.
#pragma once

#include <cstdio>
#include <istream>
#include <string>

#include "account/account_service.h"
#include "account/command_context.h"
#include "account/config.h"
#include "platform/result.h"

namespace velmora {

// The handler of "logout"; reads the answer from standard input.
Status logout(const CommandContext& c, config& cfg);
Status runLogout(config& cfg, AccountService& service, std::istream& in, std::FILE* out);

// The first blank-separated word of the next line of `in`; empty for an
// empty line, the end of the input or a read error.
std::string readFirstWord(std::istream& in);

}  // namespace velmora
