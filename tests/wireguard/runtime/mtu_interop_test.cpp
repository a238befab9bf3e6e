// Packet sizes at the edges: our device (namespace A) against wireguard-go
// (namespace B) with the largest interface MTU, at the default MTU's limit,
// and with a large MTU under bulk TCP.
#include <gtest/gtest.h>

#include <thread>

#include "netns_fixture.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

class MtuInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin()) return;
        topo = std::make_unique<DevicePairTopology>(velmoraWg(), "wireguard-go");
        ASSERT_TRUE(topo->configure()) << topo->why;
    }
    DeviceProcess& ours() { return *topo->devA; }
    DeviceProcess& theirs() { return *topo->devB; }
    void setTunnelMtu(int mtu) {
        for (auto* dev : {&ours(), &theirs()})
            ASSERT_EQ(dev->run("ip link set wg0 mtu " + std::to_string(mtu)).status, 0);
    }
    std::unique_ptr<DevicePairTopology> topo;
};

TEST_F(MtuInterop, LargestInterfaceMtuCarriesHugePacketsAndNeverSendsEmptyDatagrams) {
    // At MTU 65535 a full packet seals into a datagram of more than 65000
    // bytes: it must leave alone, whole, and the device must go on.
    setTunnelMtu(65535);
    NftCounters counters(topo->a);
    ASSERT_TRUE(counters.add("empty", "output", "udp length 8")) << counters.why;
    struct Case {
        const char* target;
        int size;  // ICMP payload: 65028 / 65048-byte IP packets
    } cases[] = {{"10.66.0.2", 65000}, {"fd66::2", 65000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto big = ours().run("ping -c 1 -W 10 -s " + std::to_string(c.size) + " " + c.target);
        EXPECT_EQ(big.status, 0) << big.output << ours().child().output();
        EXPECT_TRUE(pings(ours(), c.target)) << "ordinary pings fail after a huge one";
        EXPECT_TRUE(pings(theirs(), c.target[0] == '1' ? "10.66.0.1" : "fd66::1"));
    }
    EXPECT_EQ(counters.packets("empty"), 0) << "zero-length datagrams left the device";
}

TEST_F(MtuInterop, DefaultMtuPassesItsLargestPacketAndRefusesOneByteMore) {
    // 1420-byte packets: 1392 bytes of ICMP payload over IPv4, 1372 over
    // IPv6; with "do not fragment" one byte more fails on the sender.
    struct Case {
        const char* target;
        int largest;
    } cases[] = {{"10.66.0.2", 1392}, {"fd66::2", 1372}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string ping = std::string("ping -c 1 -W 5 -M do ") + c.target + " -s ";
        auto fits = ours().run(ping + std::to_string(c.largest));
        EXPECT_EQ(fits.status, 0) << fits.output;
        auto over = ours().run(ping + std::to_string(c.largest + 1));
        EXPECT_NE(over.status, 0) << over.output;
        EXPECT_NE(over.output.find("message too long"), std::string::npos) << over.output;
    }
}

TEST_F(MtuInterop, PaddingNeverPassesAReducedMtu) {
    // At MTU 1300 a full packet seals into 1332 bytes of UDP, a 1360-byte
    // IPv4 packet. Each side drops longer datagrams on arrival: one padded
    // past the MTU would vanish.
    setTunnelMtu(1300);
    NftCounters inA(topo->a), inB(topo->b);
    for (auto* counters : {&inA, &inB})
        ASSERT_TRUE(counters->drop("over", "input", "udp dport 51820 ip length > 1360")) << counters->why;
    EXPECT_EQ(failedPings({{&ours(), "10.66.0.2", 1272}, {&ours(), "fd66::2", 1252}, {&theirs(), "10.66.0.1", 1272}}),
              "");
    EXPECT_EQ(inB.packets("over"), 0) << "our datagrams passed the MTU";
    EXPECT_EQ(inA.packets("over"), 0);
}

TEST_F(MtuInterop, BulkTcpWithALargeMtu) {
    // 34736-byte packets become datagrams far above the outer link's 1500
    // bytes: each goes alone and is fragmented by the kernel.
    setTunnelMtu(34736);
    auto server = ChildProcess::start(topo->b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
    ASSERT_TRUE(server) << server.message();
    std::this_thread::sleep_for(300ms);
    auto r = ours().run("timeout 60 iperf3 -c 10.66.0.2 -n 32M --connect-timeout 5000");
    EXPECT_EQ(r.status, 0) << r.output << ours().child().output();
    server.value().waitExit(5s);
}

}  // namespace
}  // namespace velmora::wg::test
