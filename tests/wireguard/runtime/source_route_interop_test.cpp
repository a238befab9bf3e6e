// The kept source address after the route to the peer moves to another
// uplink. Our device (namespace A) reaches wireguard-go (namespace B)
// through a NAT router (namespace R, nftables masquerade) over uplink 1;
// then the route moves to uplink 2 while uplink 1's address stays on A
// (its link died). Datagrams from the old address over uplink 2 would pass
// the NAT on its old mapping, and the replies would go back to uplink 1:
// the device must send from uplink 2's address once the route moved.
#include <gtest/gtest.h>

#include <thread>

#include "netns_fixture.h"
#include "test_packets.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

TEST(SourceAfterRouteMove, RepliesComeBackOverTheNewUplinkBehindANat) {
    if (!requireNetAdmin({"wireguard-go", "wg", "nft", "ping"})) return;
    Netns a("wgsrcA"), r("wgsrcR"), b("wgsrcB");
    // A's uplinks up1 and up2 to R; R's link to B is the NAT's outside.
    ASSERT_EQ(sh("ip link add up1 netns " + a.name() + " type veth peer name up1 netns " + r.name()).status, 0);
    ASSERT_EQ(sh("ip link add up2 netns " + a.name() + " type veth peer name up2 netns " + r.name()).status, 0);
    ASSERT_EQ(sh("ip link add out netns " + r.name() + " type veth peer name out netns " + b.name()).status, 0);
    auto setUp = [](const Netns& ns, const std::string& commands) {
        auto res = ns.run(commands);
        EXPECT_EQ(res.status, 0) << ns.name() << ": " << res.output;
        return res.status == 0;
    };
    ASSERT_TRUE(setUp(a, "ip link set up1 up && ip addr add 10.201.1.2/24 dev up1 && "
                         "ip link set up2 up && ip addr add 10.201.2.2/24 dev up2 && "
                         "ip route add default via 10.201.1.1 dev up1"));
    ASSERT_TRUE(setUp(r, "sysctl -qw net.ipv4.ip_forward=1 && "
                         "ip link set up1 up && ip addr add 10.201.1.1/24 dev up1 && "
                         "ip link set up2 up && ip addr add 10.201.2.1/24 dev up2 && "
                         "ip link set out up && ip addr add 192.168.242.1/24 dev out && "
                         "nft add table ip wgsrc_nat && "
                         "nft 'add chain ip wgsrc_nat post { type nat hook postrouting priority 100; }' && "
                         "nft add rule ip wgsrc_nat post oifname out masquerade"));
    ASSERT_TRUE(setUp(b, "ip link set out up && ip addr add 192.168.242.2/24 dev out"));

    DeviceProcess ours(a, velmoraWg());
    DeviceProcess theirs(b, "wireguard-go");
    ASSERT_TRUE(ours.waitReady()) << ours.output();
    ASSERT_TRUE(theirs.waitReady()) << theirs.output();
    const KeyPair ka = makeKeyPair(), kb = makeKeyPair();
    // Only A knows where the other is: B learns A's (NATed) endpoint.
    auto conf = ours.run("printf '%s\\n' " + ka.privateBase64 + " > /var/run/wireguard/key && wg set wg0 private-key "
                         "/var/run/wireguard/key peer " + kb.publicBase64 + " allowed-ips 10.66.0.2/32 endpoint "
                         "192.168.242.2:51820 && ip addr add 10.66.0.1/24 dev wg0 && ip link set wg0 up");
    ASSERT_EQ(conf.status, 0) << conf.output;
    conf = theirs.run("printf '%s\\n' " + kb.privateBase64 + " > /var/run/wireguard/key && wg set wg0 listen-port "
                      "51820 private-key /var/run/wireguard/key peer " + ka.publicBase64 + " allowed-ips 10.66.0.1/32"
                      " && ip addr add 10.66.0.2/24 dev wg0 && ip link set wg0 up");
    ASSERT_EQ(conf.status, 0) << conf.output;
    ASSERT_TRUE(pings(ours, "10.66.0.2")) << ours.output() << theirs.output();

    // Uplink 1 dies (its far end goes down; A keeps its address) and the
    // default route moves to uplink 2.
    ASSERT_TRUE(setUp(r, "ip link set up1 down"));
    ASSERT_TRUE(setUp(a, "ip route replace default via 10.201.2.1 dev up2"));
    // The device notices within its route check; then every ping passes.
    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i) answered = pings(ours, "10.66.0.2", 1);
    EXPECT_TRUE(answered) << "no ping answered over uplink 2\n" << ours.output();
    auto run = ours.run("ping -q -c 20 -i 0.2 -W 3 10.66.0.2");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("20 received"), std::string::npos) << run.output;
    // Traffic from the peer's side follows the new path too.
    EXPECT_TRUE(pings(theirs, "10.66.0.1")) << theirs.output();
}

}  // namespace
}  // namespace velmora::wg::test
