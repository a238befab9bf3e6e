// Keeps the host route to the VPN server on the machine's current default
// route while the tunnel runs (Wi-Fi to cable, a new DHCP lease, resume).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "hostnet/routes/routes.h"

namespace velmora::hostnet {

class HostRouteKeeper {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;
    using Follow = std::function<HostRouteFollow(RouteSetup&, const std::string& tunnelInterface)>;

    // Notices come in bursts (a link going takes its routes with it): the
    // look waits for this much quiet, but never longer than kMaxDelay
    // after the first notice, so the route moves within a second.
    static constexpr std::chrono::milliseconds kQuiet{100};
    static constexpr std::chrono::milliseconds kMaxDelay{400};

    HostRouteKeeper(RouteSetup& setup, std::string tunnelInterface, Follow follow = followDefaultRoute);

    // A notice about links or routes came in.
    void noticed(SteadyPoint now);
    // Milliseconds until a look is due; -1 when none is.
    int nextLookInMs(SteadyPoint now) const;
    // Looks if one is due, and moves the host route when the default route
    // changed; gives the line to log, if any: one when the route moved, one
    // when there is no default route (once until there is one again), one
    // when a move failed (once until one works).
    std::optional<std::string> look(SteadyPoint now);

private:
    RouteSetup& setup_;
    std::string tunnelInterface_;
    Follow follow_;
    std::optional<SteadyPoint> firstNotice_;
    SteadyPoint lastNotice_{};
    bool saidNoRoute_ = false;
    bool saidFailure_ = false;
};

}  // namespace velmora::hostnet
