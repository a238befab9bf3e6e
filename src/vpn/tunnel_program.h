// Where the tunnel program is: `vpn start` execs it, and the tunnel runs
// it again as a short-lived helper for the systemd-resolved calls.
#pragma once

#include <string>

#include "platform/result.h"

namespace velmora::vpn {

// The file name of the tunnel program among the private files.
inline constexpr const char* kTunnelProgramName = "velmora-tunnel";

// The installed tunnel program: the first of the private file places
// where it is executable, else an error naming them.
Result<std::string> findTunnelProgram();

}  // namespace velmora::vpn
