/*
 * Gathers bursts of link and route notices into single calls of follow_ and turns the results into
 * log lines. noticed() records the burst, nextLookInMs() gives the time left, and look() acts once
 * that is 0.
 */
#include "hostnet/routes/host_route_keeper.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::hostnet {

HostRouteKeeper::HostRouteKeeper(RouteSetup& setup, std::string tunnelInterface, Follow follow)
    : setup_(setup), tunnelInterface_(std::move(tunnelInterface)), follow_(std::move(follow)) {}

void HostRouteKeeper::noticed(SteadyPoint now) {
    if (!firstNotice_) firstNotice_ = now;
    lastNotice_ = now;
}

int HostRouteKeeper::nextLookInMs(SteadyPoint now) const {
    if (!firstNotice_) return -1;
    // With notices at 0 and 50 ms the look is due at 150; if they go on until 380, the quiet time
    // would end at 480 and the cap makes it 400.
    const SteadyPoint due = std::min(lastNotice_ + kQuiet, *firstNotice_ + kMaxDelay);
    // Rounded up, so that 0 means the time has really come: 0.4 ms left gives 1.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

std::optional<std::string> HostRouteKeeper::look(SteadyPoint now) {
    if (nextLookInMs(now) != 0) return std::nullopt;
    // Ends the burst whatever the result, so after a failed move the next try waits for a new
    // notice.
    firstNotice_.reset();
    const HostRouteFollow result = follow_(setup_, tunnelInterface_);
    switch (result.change) {
        case HostRouteFollow::Change::Unchanged:
            saidNoRoute_ = saidFailure_ = false;
            return std::nullopt;
        case HostRouteFollow::Change::Moved: {
            saidNoRoute_ = saidFailure_ = false;
            const std::string via = result.gateway.empty()         ? result.interfaceName
                                    : result.interfaceName.empty() ? result.gateway
                                                                   : result.gateway + " (" + result.interfaceName + ")";
            return fmt::format("The default route changed: traffic to the VPN server {} now goes via {}",
                               setup_.serverIP, via);
        }
        case HostRouteFollow::Change::NoDefaultRoute:
            // exchange sets the flag and gives its old value, so a repeat stays silent.
            // saidFailure_ is left alone here: failures before and after a gap without a route are
            // logged once.
            if (std::exchange(saidNoRoute_, true)) return std::nullopt;
            return fmt::format("No default route: traffic to the VPN server {} waits until there is one",
                               setup_.serverIP);
        case HostRouteFollow::Change::Failed:
            if (std::exchange(saidFailure_, true)) return std::nullopt;
            return fmt::format("Could not move the host route to the VPN server {}: {}", setup_.serverIP,
                               result.why);
    }
    return std::nullopt;
}

}  // namespace velmora::hostnet
