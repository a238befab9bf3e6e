// The live figures of a running tunnel, read from a UAPI "get" answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmora::vpn {

struct TunnelFigures {
    std::string endpoint;  // of the first peer that has one
    // The latest completed handshake of any peer; none before the first.
    std::optional<std::chrono::system_clock::time_point> lastHandshake;
    uint64_t rxBytes = 0;  // all peers
    uint64_t txBytes = 0;
};

// Reads the "key=value" lines of a "get=1" answer up to its blank line. An
// error for a non-zero "errno=", a missing "errno=" line or a figure that
// is not a decimal number.
Result<TunnelFigures> parseUapiGet(std::string_view answer);

}  // namespace velmora::vpn
