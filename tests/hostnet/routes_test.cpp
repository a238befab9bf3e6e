// The tunnel routes in a network namespace of the test's own, called in
// process from a thread that entered it: what is installed, what teardown
// leaves, and which routes are never touched.
#include "hostnet/routes/routes.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "platform/unique_fd.h"
#include "tests/support/netns.h"
#include "hostnet/routes/default_gateway.h"

namespace velmora::hostnet {
namespace {

// A namespace with a veth uplink 192.168.88.2/24, gateway 192.168.88.1.
class RoutesInNamespace : public testing::Test {
protected:
    void SetUp() override {
        if (!test::requireNetAdmin()) return;
        ns_.emplace("vr");
        ASSERT_EQ(ns_->failure(), "");
        const test::CommandResult uplink = ns_->run(
            "ip link add up0 type veth peer name up1 && ip link set up1 up && "
            "ip addr add 192.168.88.2/24 dev up0 && ip link set up0 up");
        ASSERT_EQ(uplink.status, 0) << uplink.output;
    }

    std::string ip(const std::string& args) const { return ns_->run("ip " + args).output; }

    // Runs `fn` on a thread inside the namespace, with a TUN "utun" open
    // (and so present, carrier on) while it runs.
    void inNamespace(const std::function<void()>& fn, bool withTun = true) const {
        const Status joined = ns_->onThread([&] {
            UniqueFd tun;
            if (withTun) {
                tun.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
                ASSERT_TRUE(tun.valid());
                ifreq req{};
                std::strncpy(req.ifr_name, "utun", IFNAMSIZ - 1);
                req.ifr_flags = IFF_TUN | IFF_NO_PI;
                ASSERT_EQ(::ioctl(tun.get(), TUNSETIFF, &req), 0) << std::strerror(errno);
            }
            fn();
        });
        ASSERT_TRUE(joined) << joined.message();
    }

    std::optional<test::Netns> ns_;
};

TEST_F(RoutesInNamespace, InstallsEverythingAndTeardownLeavesOnlyTheAdministratorsRoutes) {
    ip("route add default via 192.168.88.1 metric 0");
    ip("route add 203.0.113.0/24 via 192.168.88.1");
    inNamespace([&] {
        auto gateway = getDefaultGateway("utun");
        ASSERT_TRUE(gateway) << gateway.message();
        EXPECT_EQ(gateway.value(), "192.168.88.1");

        RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
        EXPECT_TRUE(setup.complete()) << setup.notInstalled.front();
        ASSERT_TRUE(setup.hostRoute);
        EXPECT_EQ(setup.tunnelRoutes.size(), 6u);
        EXPECT_TRUE(setup.linkUp);

        // The tunnel's own default route is never taken for the old gateway.
        ip("route add default via 10.14.0.1 dev utun metric 0 table main proto static 2>/dev/null || true");
        EXPECT_EQ(getDefaultGateway("utun").valueOr(""), "192.168.88.1");
        ip("route del default via 10.14.0.1 dev utun metric 0");

        EXPECT_NE(ip("route show proto 118").find("198.51.100.10 via 192.168.88.1 dev up0"), std::string::npos);
        // A host default route of metric 0 does not win over the tunnel.
        EXPECT_NE(ip("route get 8.8.8.8").find("dev utun"), std::string::npos);
        EXPECT_NE(ip("-6 route get 2001:db8::1").find("dev utun"), std::string::npos);

        ASSERT_TRUE(removeInstalledRoutes(setup));
        EXPECT_EQ(ip("route show proto 118") + ip("-6 route show proto 118"), "");
        // The TUN is still there (as an adopted one would be): its
        // addresses are gone with the routes.
        EXPECT_EQ(ip("addr show dev utun").find("10.14.3.7"), std::string::npos);
    });
    const std::string left = ip("route show");
    EXPECT_NE(left.find("default via 192.168.88.1 dev up0"), std::string::npos) << left;
    EXPECT_NE(left.find("203.0.113.0/24 via 192.168.88.1 dev up0"), std::string::npos) << left;
}

// A default route with no gateway (a point-to-point uplink, an LTE modem)
// is a default route all the same: the host route goes over its interface.
TEST_F(RoutesInNamespace, DeviceRouteAsDefaultCarriesTheHostRoute) {
    ip("route add default dev up0");
    inNamespace([&] {
        auto way = findDefaultRoute("utun");
        ASSERT_TRUE(way) << way.message();
        EXPECT_EQ(way.value().gateway, "");
        EXPECT_GT(way.value().interfaceIndex, 0);
        EXPECT_FALSE(getDefaultGateway("utun")) << "a gateway where there is none";

        RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
        EXPECT_TRUE(setup.complete()) << (setup.complete() ? "" : setup.notInstalled.front());
        ASSERT_TRUE(setup.hostRoute);
        EXPECT_EQ(setup.hostRoute->text(), "198.51.100.10/32 dev up0");
        EXPECT_EQ(setup.tunnelRoutes.size(), 6u);
        const std::string host = ip("route show 198.51.100.10/32 proto 118");
        EXPECT_NE(host.find("198.51.100.10 dev up0"), std::string::npos) << host;
        EXPECT_EQ(host.find("via"), std::string::npos) << host;
        EXPECT_NE(ip("route get 198.51.100.10").find("dev up0"), std::string::npos);
        EXPECT_NE(ip("route get 8.8.8.8").find("dev utun"), std::string::npos);
        EXPECT_TRUE(followDefaultRoute(setup, "utun").change == HostRouteFollow::Change::Unchanged);

        ASSERT_TRUE(removeInstalledRoutes(setup));
        EXPECT_EQ(ip("route show proto 118") + ip("-6 route show proto 118"), "");
    });
    EXPECT_NE(ip("route show").find("default dev up0"), std::string::npos);
}

// With IPv6 off everywhere there is no IPv6 traffic to leak: the IPv4
// set-up is complete on its own, and says so.
TEST_F(RoutesInNamespace, WithIPv6OffEverywhereTheIPv4SetUpIsComplete) {
    ip("route add default via 192.168.88.1");
    ASSERT_EQ(ns_->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1").status, 0);
    inNamespace([&] {
        RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
        EXPECT_TRUE(setup.complete()) << (setup.complete() ? "" : setup.notInstalled.front());
        EXPECT_EQ(setup.tunnelRoutes.size(), 3u);
        ASSERT_EQ(setup.notes.size(), 1u);
        EXPECT_EQ(setup.notes[0], "IPv6 is off on this machine: the tunnel carries IPv4 only");
        EXPECT_NE(ip("route get 8.8.8.8").find("dev utun"), std::string::npos);
        EXPECT_TRUE(removeInstalledRoutes(setup));
    });
    EXPECT_EQ(ip("route show proto 118"), "");
}

TEST_F(RoutesInNamespace, HostRouteOfOursIsReplacedOneOfTheAdministratorsIsLeftAlone) {
    ip("route add default via 192.168.88.1");
    struct Case {
        const char* existing;  // the route to the server before the start
        bool replaced;
    };
    const Case cases[] = {
        {"198.51.100.10/32 via 192.168.88.7 proto 118", true},
        {"198.51.100.10/32 via 192.168.88.7", false},
    };
    for (const Case& c : cases) {
        ip(std::string("route add ") + c.existing);
        inNamespace([&] {
            RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
            const std::string route = ip("route show 198.51.100.10/32");
            ASSERT_EQ(setup.notes.size(), 1u) << c.existing;
            if (c.replaced) {
                EXPECT_NE(setup.notes[0].find("Replaced"), std::string::npos);
                EXPECT_NE(route.find("via 192.168.88.1"), std::string::npos) << route;
                ASSERT_TRUE(setup.hostRoute);
            } else {
                EXPECT_NE(setup.notes[0].find("left as it is"), std::string::npos);
                EXPECT_NE(route.find("via 192.168.88.7"), std::string::npos) << route;
                EXPECT_FALSE(setup.hostRoute);
            }
            EXPECT_TRUE(removeInstalledRoutes(setup));
        });
        const std::string after = ip("route show 198.51.100.10/32");
        EXPECT_EQ(after.find("via 192.168.88.7") != std::string::npos, !c.replaced) << after;
        ip("route flush 198.51.100.10/32");
    }
}

TEST_F(RoutesInNamespace, WithoutDefaultGatewayOrLinkNothingIsAddedToAMissingLink) {
    inNamespace([&] {
        RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
        EXPECT_TRUE(setup.gatewayError);
        ASSERT_FALSE(setup.complete());
        EXPECT_NE(setup.notInstalled[0].find("no default gateway"), std::string::npos);
        EXPECT_FALSE(setup.linkUp);
        EXPECT_EQ(ip("addr show dev utun").find("10.14.3.7"), std::string::npos);
        EXPECT_TRUE(removeInstalledRoutes(setup));
    });
    ip("route add default via 192.168.88.1");
    inNamespace(
        [&] {
            RouteSetup setup = setWGRoutesV4("10.14.3.7", "not-an-address", "198.51.100.10", "utun");
            ASSERT_FALSE(setup.complete());
            EXPECT_NE(setup.notInstalled[0].find("not found"), std::string::npos) << setup.notInstalled[0];
            EXPECT_TRUE(setup.addresses.empty());
            EXPECT_TRUE(setup.tunnelRoutes.empty());
            // The host route does not need the tunnel link.
            EXPECT_TRUE(setup.hostRoute);
            EXPECT_EQ(ip("addr show").find("10.14.3.7"), std::string::npos);
            EXPECT_TRUE(removeInstalledRoutes(setup));
        },
        /*withTun=*/false);
    EXPECT_EQ(ip("route show proto 118"), "");
}

TEST_F(RoutesInNamespace, HostRouteFollowsTheDefaultRouteAndTeardownAcceptsItGone) {
    ASSERT_EQ(ns_->run("ip link add up2 type veth peer name up3 && ip link set up3 up && "
                       "ip addr add 192.168.89.2/24 dev up2 && ip link set up2 up")
                  .status,
              0);
    ip("route add default via 192.168.88.1");
    // Only the routes of our protocol to the server, as "ip" shows them.
    auto hostRoute = [&] { return ip("route show 198.51.100.10/32 proto 118"); };
    inNamespace([&] {
        RouteSetup setup = setWGRoutesV4("10.14.3.7", "fd00:0:0:1::3:7", "198.51.100.10", "utun");
        ASSERT_TRUE(setup.hostRoute);
        struct Step {
            const char* name;
            const char* change;  // the administrator's (or DHCP's) change before the look
            HostRouteFollow::Change expected;
            const char* route;  // a part of our host route afterwards; "" for none
            // What the kernel shows once the change took effect; the kernel
            // marks routes of a link that lost its carrier a moment later.
            const char* settled = "";
        };
        const Step steps[] = {
            {"nothing changed", "", HostRouteFollow::Change::Unchanged, "via 192.168.88.1 dev up0"},
            {"another gateway", "route replace default via 192.168.89.1 dev up2", HostRouteFollow::Change::Moved,
             "via 192.168.89.1 dev up2"},
            {"settled", "", HostRouteFollow::Change::Unchanged, "via 192.168.89.1 dev up2"},
            {"a device route, no gateway", "route replace default dev up2", HostRouteFollow::Change::Moved,
             "198.51.100.10 dev up2 "},
            {"settled on the device", "", HostRouteFollow::Change::Unchanged, "198.51.100.10 dev up2 "},
            {"another device", "route replace default dev up0", HostRouteFollow::Change::Moved,
             "198.51.100.10 dev up0 "},
            {"a gateway again", "route replace default via 192.168.89.1 dev up2", HostRouteFollow::Change::Moved,
             "via 192.168.89.1 dev up2"},
            {"gone", "route del default", HostRouteFollow::Change::NoDefaultRoute, "via 192.168.89.1 dev up2"},
            {"back, host route lost meanwhile",
             "route add default via 192.168.88.1 metric 100 && ip route flush proto 118",
             HostRouteFollow::Change::Moved, "via 192.168.88.1 dev up0"},
            // A better metric, but on a link that lost its carrier.
            {"link without carrier", "route add default via 192.168.89.1 dev up2 metric 50 && ip link set up3 down",
             HostRouteFollow::Change::Unchanged, "via 192.168.88.1 dev up0",
             "ip route show default dev up2 | grep -q linkdown"},
        };
        for (const Step& step : steps) {
            if (*step.change) {
                ASSERT_EQ(ns_->run(std::string("ip ") + step.change).status, 0) << step.name;
            }
            if (*step.settled) {
                const std::string wait = std::string("for i in $(seq 200); do ") + step.settled +
                                         " && exit 0; sleep 0.05; done; exit 1";
                ASSERT_EQ(ns_->run(wait).status, 0) << step.name << ": never settled\n" << ip("route");
            }
            const HostRouteFollow result = followDefaultRoute(setup, "utun");
            EXPECT_EQ(static_cast<int>(result.change), static_cast<int>(step.expected))
                << step.name << ": " << result.why;
            EXPECT_NE(hostRoute().find(step.route), std::string::npos) << step.name << "\n" << hostRoute();
        }
        EXPECT_EQ(followDefaultRoute(setup, "utun").interfaceName, "up0");

        // The uplink the host route used goes away, and the route with it.
        ASSERT_EQ(ns_->run("ip link del up0").status, 0);
        EXPECT_EQ(hostRoute(), "");
        EXPECT_TRUE(removeWGRoutesV4(setup));
    });
    EXPECT_EQ(ip("route show proto 118") + ip("-6 route show proto 118"), "");
}

}  // namespace
}  // namespace velmora::hostnet
