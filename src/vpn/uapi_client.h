// The client side of a WireGuard UAPI socket, for reading a running
// tunnel's live figures.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/secret_text.h"

namespace velmora::vpn {

// Sends "get=1" to the UAPI socket at `path` and gives the answer, up to
// and with its blank line (a few seconds at most). `denied` is set when the socket refused this process
// for want of privilege (EACCES, EPERM). The answer holds the private key,
// so it lives in wiped memory.
Result<SecretText> queryUapi(const std::string& path, bool* denied = nullptr);

}  // namespace velmora::vpn
