// Real-time protocol timers against wireguard-go: the session is rekeyed
// after REKEY_AFTER_TIME (120 s) while traffic flows, without loss.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "netns_fixture.h"
#include "test_packets.h"

namespace velmora::wg::test {
namespace {

TEST(InteropSlow, RekeysAfterTwoMinutesWithoutLosingPackets) {
    if (!requireNetAdmin()) return;
    DevicePairTopology topo(velmoraWg(), "wireguard-go");
    ASSERT_TRUE(topo.configure()) << topo.why;
    ASSERT_EQ(topo.devA->run("ping -q -c 1 -W 3 10.66.0.2").status, 0);
    long first = latestHandshake(*topo.devA, topo.keysB->publicBase64);
    ASSERT_NE(first, 0);
    // 140 s of pings at 2/s spans one rekey (initiated by whichever side
    // sends first after 120 s).
    auto r = topo.devA->run("ping -q -c 280 -i 0.5 -W 2 10.66.0.2");
    EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
    long later = latestHandshake(*topo.devA, topo.keysB->publicBase64);
    EXPECT_GE(later - first, 115) << "no new handshake after REKEY_AFTER_TIME";
    EXPECT_EQ(latestHandshake(*topo.devB, topo.keysA->publicBase64), later);
}

}  // namespace
}  // namespace velmora::wg::test
