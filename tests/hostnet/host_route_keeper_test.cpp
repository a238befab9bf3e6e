/*
 * Drives the keeper with made-up times and a follow function that returns prepared results, so the
 * tests neither sleep nor need real route changes. One test covers when a look falls due after a
 * notice, the other the line a look returns. Both follow the order the keeper expects: a notice,
 * then time passing, then a look.
 */
#include "hostnet/routes/host_route_keeper.h"

#include <gtest/gtest.h>

#include <deque>

namespace velmora::hostnet {
namespace {

using namespace std::chrono_literals;
using Change = HostRouteFollow::Change;

TEST(HostRouteKeeper, LooksAfterAQuietSpellButWithinTheBound) {
    RouteSetup setup;
    int looks = 0;
    HostRouteKeeper keeper(setup, "utun", [&looks](RouteSetup&, const std::string&) {
        ++looks;
        return HostRouteFollow{};
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(keeper.nextLookInMs(t0), -1);
    keeper.noticed(t0);
    EXPECT_EQ(keeper.nextLookInMs(t0), 100);
    // Halfway through the 100 ms quiet spell a look does nothing: the function is not called and
    // the notice stays pending.
    EXPECT_FALSE(keeper.look(t0 + 50ms));
    EXPECT_EQ(looks, 0);
    // Notices keep coming: the look still comes 400 ms after the first.
    for (auto t = 50ms; t < 1s; t += 50ms) keeper.noticed(t0 + t);
    // The loop's last notice is at 950 ms, yet the wait is 50 ms: the bound counts from the first
    // notice, and 400 - 350 = 50.
    EXPECT_EQ(keeper.nextLookInMs(t0 + 350ms), 50);
    keeper.look(t0 + 400ms);
    EXPECT_EQ(looks, 1);
    // One look uses up all the pending notices, so there is nothing to wait for until the next.
    EXPECT_EQ(keeper.nextLookInMs(t0 + 400ms), -1);
}

TEST(HostRouteKeeper, OneLinePerMoveAndOnePerSpellWithoutARoute) {
    struct Step {
        HostRouteFollow result;
        const char* line;  // "" for none
    };
    // The order matters, since a line depends on the steps before it. A repeated loss or failure
    // is silent, while a loss after a move is reported again.
    const Step steps[] = {
        {{Change::Unchanged, "192.168.77.1", "up0", ""}, ""},
        {{Change::NoDefaultRoute, "", "", "no IPv4 default route with a gateway"},
         "No default route: traffic to the VPN server 198.51.100.10 waits until there is one"},
        {{Change::NoDefaultRoute, "", "", "no IPv4 default route with a gateway"}, ""},
        {{Change::Moved, "192.168.78.1", "up1", ""},
         "The default route changed: traffic to the VPN server 198.51.100.10 now goes via 192.168.78.1 (up1)"},
        {{Change::Unchanged, "192.168.78.1", "up1", ""}, ""},
        {{Change::NoDefaultRoute, "", "", "none"},
         "No default route: traffic to the VPN server 198.51.100.10 waits until there is one"},
        {{Change::Failed, "192.168.79.1", "up2", "Network is unreachable"},
         "Could not move the host route to the VPN server 198.51.100.10: Network is unreachable"},
        {{Change::Failed, "192.168.79.1", "up2", "Network is unreachable"}, ""},
        {{Change::Moved, "192.168.79.1", "", ""},
         "The default route changed: traffic to the VPN server 198.51.100.10 now goes via 192.168.79.1"},
        // A default route with no gateway: the interface is the way.
        {{Change::Moved, "", "ppp0", ""},
         "The default route changed: traffic to the VPN server 198.51.100.10 now goes via ppp0"},
    };
    RouteSetup setup;
    setup.serverIP = "198.51.100.10";
    std::deque<HostRouteFollow> results;
    for (const Step& s : steps) results.push_back(s.result);
    HostRouteKeeper keeper(setup, "utun", [&results](RouteSetup& seen, const std::string& tunnel) {
        EXPECT_EQ(seen.serverIP, "198.51.100.10");
        EXPECT_EQ(tunnel, "utun");
        // Each look must take exactly one result; the empty queue at the end shows that no look
        // was skipped.
        HostRouteFollow r = results.front();
        results.pop_front();
        return r;
    });
    auto t = std::chrono::steady_clock::now();
    for (const Step& s : steps) {
        keeper.noticed(t);
        // One second is well past the quiet spell, so the look is due.
        t += 1s;
        EXPECT_EQ(keeper.look(t).value_or(""), s.line);
    }
    EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace velmora::hostnet
