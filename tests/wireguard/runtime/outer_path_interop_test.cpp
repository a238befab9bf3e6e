// The outer path between our device (namespace A) and wireguard-go
// (namespace B): IPv6 transport, link-local endpoints with a scope, and the
// local address replies leave from when A has several.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "netns_fixture.h"
#include "test_packets.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

class OuterPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin({"wireguard-go", "wg", "nft"})) return;
    }
    void start(bool endpointOnA, bool endpointOnB) {
        topo = std::make_unique<DevicePairTopology>(velmoraWg(), "wireguard-go");
        ASSERT_TRUE(topo->configure(endpointOnA, endpointOnB)) << topo->why;
    }
    DeviceProcess& ours() { return *topo->devA; }
    DeviceProcess& theirs() { return *topo->devB; }
    std::string ourKey() const { return topo->keysA->publicBase64; }
    std::string theirKey() const { return topo->keysB->publicBase64; }
    void setEndpoint(DeviceProcess& dev, const std::string& peer, const std::string& endpoint) {
        auto r = dev.run("wg set wg0 peer " + peer + " endpoint " + endpoint);
        ASSERT_EQ(r.status, 0) << endpoint << ": " << r.output;
    }
    // The bytes our device has sent to the peer (`wg show` transfer).
    long sentToPeer() {
        std::istringstream in(peerField(ours(), "transfer", theirKey()));
        long received = -1, transmitted = -1;
        in >> received >> transmitted;
        return transmitted;
    }
    std::unique_ptr<DevicePairTopology> topo;
};

TEST_F(OuterPath, HandshakeAndDataOverIpv6OnlyTransport) {
    // The veth carries no IPv4 at all; each side in turn starts the handshake.
    for (bool oursInitiates : {true, false}) {
        SCOPED_TRACE(oursInitiates ? "ours initiates" : "wireguard-go initiates");
        start(/*endpointOnA=*/oursInitiates, /*endpointOnB=*/!oursInitiates);
        ASSERT_EQ(topo->a.run("ip -4 addr flush dev veth0").status, 0);
        ASSERT_EQ(topo->b.run("ip -4 addr flush dev veth0").status, 0);
        if (oursInitiates) setEndpoint(ours(), theirKey(), "[fd41::2]:51820");
        else setEndpoint(theirs(), ourKey(), "[fd41::1]:51820");
        DeviceProcess& initiator = oursInitiates ? ours() : theirs();
        EXPECT_TRUE(pings(initiator, oursInitiates ? "10.66.0.2" : "10.66.0.1")) << ours().child().output();
        EXPECT_TRUE(pings(ours(), "fd66::2"));
        EXPECT_TRUE(pings(theirs(), "10.66.0.1"));
        EXPECT_EQ(peerField(ours(), "endpoints", theirKey()), "[fd41::2]:51820");
        EXPECT_EQ(peerField(theirs(), "endpoints", ourKey()), "[fd41::1]:51820");
        EXPECT_NE(peerField(ours(), "latest-handshakes", theirKey()), "0");
        topo.reset();
    }
}

TEST_F(OuterPath, FullSizePacketsCrossAnIpv6LinkOfMtu1500Unfragmented) {
    // 1420-byte packets seal into 1452-byte datagrams: exactly 1500 bytes
    // with the IPv6 and UDP headers. Padding must not push them over, or
    // every full packet is fragmented and the GSO messages are refused.
    start(true, true);
    for (auto* ns : {&topo->a, &topo->b}) ASSERT_EQ(ns->run("ip -4 addr flush dev veth0").status, 0);
    setEndpoint(ours(), theirKey(), "[fd41::2]:51820");
    setEndpoint(theirs(), ourKey(), "[fd41::1]:51820");
    NftCounters counters(topo->a);
    // A message of several datagrams passes the output hook as one packet.
    ASSERT_TRUE(counters.add("gso", "output", "udp sport 51820 meta length > 3000")) << counters.why;

    EXPECT_EQ(failedPings({{&ours(), "10.66.0.2", 1392}, {&ours(), "fd66::2", 1372}, {&theirs(), "10.66.0.1", 1392}}),
              "");
    for (const char* direction : {"", "-R"}) {
        auto server = ChildProcess::start(topo->b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
        ASSERT_TRUE(server) << server.message();
        std::this_thread::sleep_for(300ms);
        auto r = ours().run(std::string("timeout 60 iperf3 -c 10.66.0.2 -n 32M --connect-timeout 5000 ") + direction);
        EXPECT_EQ(r.status, 0) << direction << "\n" << r.output << ours().output();
        server.value().waitExit(5s);
        // Sending the bulk, A's messages carry full-size datagrams.
        if (*direction == 0) {
            EXPECT_GT(counters.packets("gso"), 0) << "no GSO message left the device";
        }
    }
    for (auto* ns : {&topo->a, &topo->b}) {
        SCOPED_TRACE(ns->name());
        EXPECT_EQ(netStat(*ns, "Ip6FragCreates"), 0);
        EXPECT_EQ(netStat(*ns, "Ip6ReasmReqds"), 0);
    }
}

TEST_F(OuterPath, LinkLocalEndpointWithAnInterfaceName) {
    // The form `wg show` prints for a scoped address is accepted as it is.
    start(/*endpointOnA=*/false, /*endpointOnB=*/true);
    ASSERT_EQ(topo->a.run("ip addr add fe80::a/64 dev veth0 nodad").status, 0);
    ASSERT_EQ(topo->b.run("ip addr add fe80::b/64 dev veth0 nodad").status, 0);
    setEndpoint(ours(), theirKey(), "[fe80::b%veth0]:51820");
    EXPECT_EQ(peerField(ours(), "endpoints", theirKey()), "[fe80::b%veth0]:51820");
    EXPECT_TRUE(pings(ours(), "10.66.0.2")) << ours().child().output();
    EXPECT_TRUE(pings(theirs(), "fd66::1"));
    EXPECT_EQ(peerField(ours(), "endpoints", theirKey()), "[fe80::b%veth0]:51820");
    auto showconf = ours().run("wg showconf wg0");
    EXPECT_NE(showconf.output.find("Endpoint = [fe80::b%veth0]:51820"), std::string::npos) << showconf.output;
}

TEST_F(OuterPath, EndpointRoutedThroughTheTunnelItselfDoesNotLoop) {
    // The peer's endpoint moves to its own tunnel address: each datagram
    // would come back into the tunnel, be sealed again, grow and be
    // fragmented, without end. Our own datagrams are dropped on the way
    // in instead, and the device stays well.
    start(true, true);
    ASSERT_TRUE(pings(ours(), "10.66.0.2"));
    setEndpoint(ours(), theirKey(), "10.66.0.2:51820");
    const long before = sentToPeer();
    ours().run("ping -f -c 10 -W 1 10.66.0.2");
    std::this_thread::sleep_for(1s);  // anything still looping would keep counting
    const long after = sentToPeer();
    EXPECT_GE(before, 0);
    EXPECT_LT(after - before, 70000) << "the tunnel carried its own datagrams";
    EXPECT_TRUE(ours().child().running()) << ours().output();

    setEndpoint(ours(), theirKey(), "192.168.241.2:51820");
    EXPECT_TRUE(pings(ours(), "10.66.0.2")) << ours().output();
}

// Full-size packets with the peer's endpoint routed into the tunnel: each
// sealed datagram is larger than the tunnel's MTU, so it comes back into
// the tunnel as fragments, the first of which carries the UDP header behind
// an IPv6 fragment header (or the IPv4 header). The device drops its own
// datagrams there too, over either family, and stays well.
struct LoopCase {
    const char* name;
    const char* endpoint;  // the peer's tunnel address
    const char* target;
    int size;  // a ping payload that fills the tunnel's 1420-byte MTU
    const char* fragmentStat;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class FullSizeLoop : public OuterPath, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(FullSizeLoop, FragmentedDatagramsOfOursRoutedIntoTheTunnelAreDropped) {
    const auto& c = GetParam();
    start(true, true);
    ASSERT_TRUE(pings(ours(), c.target));
    setEndpoint(ours(), theirKey(), c.endpoint);
    const long before = sentToPeer();
    const long fragmentsBefore = netStat(topo->a, c.fragmentStat);
    ours().run("ping -c 10 -i 0.1 -W 1 -s " + std::to_string(c.size) + " " + c.target);
    std::this_thread::sleep_for(1s);  // anything still looping would keep counting
    const long after = sentToPeer();
    const long fragments = netStat(topo->a, c.fragmentStat) - fragmentsBefore;
    EXPECT_GE(before, 0);
    EXPECT_GT(fragments, 0) << "the datagrams were not fragmented: the case is not shown";
    // Each of the 10 packets may go round once or twice, never on and on.
    EXPECT_LT(after - before, 100000) << "the tunnel carried its own datagrams";
    EXPECT_LT(fragments, 200) << c.fragmentStat;
    EXPECT_TRUE(ours().child().running()) << ours().output();

    setEndpoint(ours(), theirKey(), "192.168.241.2:51820");
    EXPECT_TRUE(pings(ours(), c.target)) << ours().output();
}

INSTANTIATE_TEST_SUITE_P(Families, FullSizeLoop,
                         ::testing::Values(LoopCase{"ipv6", "[fd66::2]:51820", "fd66::2", 1420 - 48, "Ip6FragCreates"},
                                           LoopCase{"ipv4", "10.66.0.2:51820", "10.66.0.2", 1420 - 28, "IpFragCreates"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SecondaryCase {
    const char* name;
    const char* family;     // "ip" / "ip6" (nft)
    const char* primary;    // on A's veth0 from the start
    const char* secondary;  // added to A's veth0
    const char* prefix;
};

void PrintTo(const SecondaryCase& c, std::ostream* os) { *os << c.name; }

class ReplySource : public OuterPath, public ::testing::WithParamInterface<SecondaryCase> {};

TEST_P(ReplySource, EveryReplyLeavesFromTheAddressThePeerUsed) {
    // A has two addresses on one link; wireguard-go knows A by the one that
    // routing would not pick as the source. Whoever speaks first, A's
    // datagrams must come from that address, or they would not pass the
    // peer's NAT or firewall.
    const auto& c = GetParam();
    start(/*endpointOnA=*/false, /*endpointOnB=*/true);
    ASSERT_EQ(topo->a.run(std::string("ip addr add ") + c.secondary + c.prefix + " dev veth0 nodad").status, 0);
    const std::string peerOuter = std::string(c.family) == "ip" ? "192.168.241.2" : "fd41::2";
    // The address routing picks toward the peer is the other one.
    auto route = topo->a.run("ip route get " + peerOuter);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(route.output, m, std::regex(R"(src (\S+))"))) << route.output;
    const std::string routed = m[1];
    const std::string used = routed == c.primary ? c.secondary : c.primary;
    ASSERT_TRUE(routed == c.primary || routed == c.secondary) << route.output;
    setEndpoint(theirs(), ourKey(), std::string(c.family) == "ip" ? used + ":51820" : "[" + used + "]:51820");

    NftCounters counters(topo->a);
    const std::string sport = " udp sport 51820";
    ASSERT_TRUE(counters.add("used", "output", std::string(c.family) + " saddr " + used + sport)) << counters.why;
    ASSERT_TRUE(counters.add("routed", "output", std::string(c.family) + " saddr " + routed + sport)) << counters.why;
    EXPECT_TRUE(pings(theirs(), "10.66.0.1")) << ours().child().output();
    EXPECT_TRUE(pings(ours(), "fd66::2"));
    EXPECT_GT(counters.packets("used"), 0);
    EXPECT_EQ(counters.packets("routed"), 0) << "datagrams left from " << routed;

    // The address goes away: A falls back to the routed one and the peer
    // follows it.
    ASSERT_EQ(topo->a.run("ip addr del " + used + c.prefix + " dev veth0").status, 0);
    EXPECT_TRUE(pings(ours(), "10.66.0.2", 5)) << ours().child().output();
    EXPECT_TRUE(pings(theirs(), "fd66::1"));
    EXPECT_GT(counters.packets("routed"), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, ReplySource,
                         ::testing::Values(SecondaryCase{"ipv4", "ip", "192.168.241.1", "192.168.241.11", "/24"},
                                           SecondaryCase{"ipv6", "ip6", "fd41::1", "fd41::11", "/64"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::wg::test
