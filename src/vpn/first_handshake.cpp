#include "vpn/first_handshake.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/terminal_safe.h"

namespace velmora::vpn {
namespace {

using std::chrono::milliseconds;

// A handshake in namespaces or on a LAN takes a few milliseconds: looked for
// often at first, rarely once the warning has been given.
constexpr milliseconds kLookEarly{20};
constexpr milliseconds kLookLate{500};

}  // namespace

FirstHandshakeReport::FirstHandshakeReport(std::string location, std::string endpoint, SteadyPoint configuredAt,
                                           WallPoint configuredAtWall)
    // Both come from the service (the endpoint's port is its text).
    : location_(terminalSafe(location)),
      endpoint_(terminalSafe(endpoint)),
      configuredAt_(configuredAt),
      configuredAtWall_(configuredAtWall),
      nextLook_(configuredAt) {}

int FirstHandshakeReport::nextLookInMs(SteadyPoint now) const {
    if (connected_) return -1;
    const auto wait = std::chrono::ceil<milliseconds>(nextLook_ - now);
    return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

std::optional<std::string> FirstHandshakeReport::look(const std::optional<WallPoint>& lastHandshake,
                                                      SteadyPoint now) {
    if (connected_) return std::nullopt;
    // Often until the warning's moment (never past it), rarely after.
    nextLook_ = warned_ ? now + kLookLate : std::min(now + kLookEarly, configuredAt_ + kPatience);
    if (lastHandshake) {
        connected_ = true;
        // A wall clock set back meanwhile must not give a negative time.
        const auto took = std::max(std::chrono::duration_cast<milliseconds>(*lastHandshake - configuredAtWall_),
                                   milliseconds(0));
        return fmt::format("Connected to {}: first handshake after {} ms", location_, took.count());
    }
    if (!warned_ && now - configuredAt_ >= kPatience) {
        warned_ = true;
        nextLook_ = now + kLookLate;
        return fmt::format("No answer from {} after {} s: no handshake with the server yet; still trying", endpoint_,
                           kPatience.count());
    }
    return std::nullopt;
}

}  // namespace velmora::vpn
