// Tells the user once whether the tunnel reached its server: a line when
// the first handshake completes, or one warning when none did in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora::vpn {

class FirstHandshakeReport {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;
    using WallPoint = std::chrono::system_clock::time_point;

    // How long the first handshake may take before the warning. The first
    // initiation is retried after 5 s, so this covers two attempts.
    static constexpr std::chrono::seconds kPatience{10};

    // `configuredAt` and `configuredAtWall` are the moment the handshake
    // was started (the configuration applied), on both clocks: the
    // handshake time the device reports is wall-clock time.
    FirstHandshakeReport(std::string location, std::string endpoint, SteadyPoint configuredAt,
                         WallPoint configuredAtWall);

    // Milliseconds until a look at the figures is due (0: now); -1 once
    // the first handshake has been reported.
    int nextLookInMs(SteadyPoint now) const;

    // Looks at the device's latest handshake; gives the line to log, if
    // one is due: "Connected to <location>: first handshake after N ms",
    // or "No answer from <endpoint> after 10 s: ..." (once).
    std::optional<std::string> look(const std::optional<WallPoint>& lastHandshake, SteadyPoint now);

private:
    std::string location_;
    std::string endpoint_;
    SteadyPoint configuredAt_;
    WallPoint configuredAtWall_;
    SteadyPoint nextLook_;
    bool connected_ = false;
    bool warned_ = false;
};

}  // namespace velmora::vpn
