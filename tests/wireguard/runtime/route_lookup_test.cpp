// The route lookup asks the kernel which interface a destination leaves
// through; loopback addresses leave through `lo` in every namespace.
#include "wireguard/runtime/route_lookup.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "wireguard/core/core.h"

namespace velmora::wg {
namespace {

TEST(RouteLookup, LoopbackAddressesLeaveThroughLo) {
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    for (const char* peer : {"127.0.0.1:51820", "[::1]:51820"}) {
        const auto e = Endpoint::parse(peer);
        ASSERT_TRUE(e);
        const auto routed = routedInterface(e->addr, 0);
        // A system without IPv6 has no route to ::1.
        if (!routed && e->addr.ss_family == AF_INET6) continue;
        ASSERT_TRUE(routed) << peer;
        EXPECT_EQ(*routed, lo) << peer;
    }
    sockaddr_storage none{};
    EXPECT_FALSE(routedInterface(none, 0)) << "no family, no answer";
}

}  // namespace
}  // namespace velmora::wg
