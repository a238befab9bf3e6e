// Two devices on the in-memory stand-ins, inside one process: handshake,
// traffic both ways (IPv4 and IPv6 inner packets), replays and foreign keys
// ignored, and the endpoint following a peer that moved.
#include <gtest/gtest.h>

#include "test_packets.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/memory_devices.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using test::ipv4Udp;
using test::ipv6Udp;

struct Node {
    Node(MemoryNetwork& net, std::string ip, std::string tunnelV4, std::string tunnelV6)
        : address(std::move(ip)), v4(std::move(tunnelV4)), v6(std::move(tunnelV6)), keys(test::makeKeyPair()),
          tun(new MemoryTun("mem")), bind(new MemoryBind(net, address)),
          logger(DeviceLogLevel::Error, "(" + address + ") ", [](std::string_view) {}),
          device(std::unique_ptr<TunDevice>(tun), std::unique_ptr<UdpBind>(bind), logger) {}
    std::string address, v4, v6;
    test::KeyPair keys;
    MemoryTun* tun;
    MemoryBind* bind;
    DeviceLogger logger;
    Device device;
};

// Configures `self` with `peer` as its only peer (endpoint optional).
int configure(Node& self, const Node& peer, bool withEndpoint, const std::string& peerPublicHex = "") {
    std::string body = "private_key=" + self.keys.privateHex + "\nreplace_peers=true\npublic_key=" +
                       (peerPublicHex.empty() ? peer.keys.publicHex : peerPublicHex) + "\n";
    if (withEndpoint) body += "endpoint=" + peer.bind->local().text() + "\n";
    body += "allowed_ip=" + peer.v4 + "/32\nallowed_ip=" + peer.v6 + "/128\n";
    return self.device.uapiSet(body);
}

std::string field(const std::string& get, const std::string& key) {
    auto at = get.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return get.substr(at, get.find('\n', at) - at);
}

class DevicePair : public ::testing::Test {
protected:
    MemoryNetwork net;
    Node a{net, "192.0.2.1", "10.0.0.1", "fd00::1"};
    Node b{net, "192.0.2.2", "10.0.0.2", "fd00::2"};

    void SetUp() override {
        ASSERT_EQ(configure(a, b, true), 0);
        ASSERT_EQ(configure(b, a, false), 0);
    }

    // Sends one packet into `from`'s TUN and expects it out of `to`'s.
    void expectDelivered(Node& from, Node& to, const std::vector<uint8_t>& packet) {
        from.tun->inject(packet);
        auto got = to.tun->written(5s);
        ASSERT_TRUE(got) << "packet not delivered";
        EXPECT_EQ(*got, packet);
    }
};

TEST_F(DevicePair, PingBothWaysOverIpv4AndIpv6) {
    // The first packet waits for the handshake A starts.
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1000, 2000, "hello"));
    expectDelivered(b, a, ipv4Udp(b.v4, a.v4, 2000, 1000, "reply"));
    expectDelivered(a, b, ipv6Udp(a.v6, b.v6, 1000, 2000, "six"));
    expectDelivered(b, a, ipv6Udp(b.v6, a.v6, 2000, 1000, "xis"));
    for (int i = 0; i < 100; ++i) expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1000, 2000, "burst " + std::to_string(i)));

    std::string getA = a.device.uapiGet();
    EXPECT_NE(field(getA, "last_handshake_time_sec"), "0");
    EXPECT_NE(field(getA, "tx_bytes"), "0");
    // B learned A's endpoint from the authenticated initiation.
    EXPECT_EQ(field(b.device.uapiGet(), "endpoint"), a.bind->local().text());
}

TEST_F(DevicePair, ReplayedDatagramsAreDeliveredOnce) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "warm-up"));
    // From now on every datagram arrives twice.
    net.setFilter([](const std::vector<uint8_t>&, const Endpoint&, const Endpoint&) { return 2; });
    for (int i = 0; i < 20; ++i) expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "once " + std::to_string(i)));
    EXPECT_FALSE(b.tun->written(200ms)) << "a replayed packet reached the TUN device";
}

TEST_F(DevicePair, InnerSourceOutsideAllowedIpsIsDropped) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "ok"));
    a.tun->inject(ipv4Udp("10.0.0.99", b.v4, 1, 2, "spoofed"));
    EXPECT_FALSE(b.tun->written(300ms));
}

TEST_F(DevicePair, PeerWithWrongKeyGetsNoSession) {
    // A believes B has another public key: B must not answer A's initiations.
    auto stranger = test::makeKeyPair();
    ASSERT_EQ(configure(a, b, true, stranger.publicHex), 0);
    int answersToA = 0;
    net.setFilter([&](const std::vector<uint8_t>&, const Endpoint& from, const Endpoint&) {
        if (from == b.bind->local()) ++answersToA;
        return 1;
    });
    a.tun->inject(ipv4Udp(a.v4, b.v4, 1, 2, "hello"));
    EXPECT_FALSE(b.tun->written(1s));
    EXPECT_EQ(answersToA, 0);
    EXPECT_EQ(field(b.device.uapiGet(), "last_handshake_time_sec"), "0");
}

TEST_F(DevicePair, EndpointFollowsAPeerThatMoved) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "before"));
    // A moves to another port; its next packet updates B's endpoint for A.
    ASSERT_EQ(a.device.uapiSet("listen_port=7777\n"), 0);
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "after"));
    EXPECT_EQ(field(b.device.uapiGet(), "endpoint"), "192.0.2.1:7777");
    // And B's answers reach A at its new place.
    expectDelivered(b, a, ipv4Udp(b.v4, a.v4, 2, 1, "back"));
}

}  // namespace
}  // namespace velmora::wg
