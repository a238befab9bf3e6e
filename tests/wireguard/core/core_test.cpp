// Two cores handshaking and exchanging data over an in-memory wire.
#include <gtest/gtest.h>

#include "two_cores.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using testing::countType;
using testing::Datagram;
using testing::ipv4;
using testing::ipv6;
using testing::Node;
using testing::TwoCores;

class CoreTest : public ::testing::Test, public TwoCores {};

TEST_F(CoreTest, HandshakeThenDataBothWays) {
    configure();
    auto pkt = ipv4("10.0.0.1", "10.0.0.2", 64);
    auto wire = send(a, pkt);
    // initiation, response, then A's staged packet as key confirmation
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[0].type(), 1u);
    EXPECT_EQ(wire[0].bytes.size(), 148u);
    EXPECT_EQ(wire[1].type(), 2u);
    EXPECT_EQ(wire[1].bytes.size(), 92u);
    EXPECT_EQ(wire[2].type(), 4u);
    EXPECT_EQ(wire[2].bytes.size(), 16u + 96u + 16u);  // 84 bytes padded to 96
    ASSERT_EQ(b.wire.tun.size(), 1u);
    EXPECT_EQ(b.wire.tun[0], pkt);

    auto back = ipv6("fd00::2", "fd00::1", 100);
    wire = send(b, back);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].type(), 4u);
    ASSERT_EQ(a.wire.tun.size(), 1u);
    EXPECT_EQ(a.wire.tun[0], back);
}

// Data is padded to a multiple of 16, but never past the MTU the core was
// told, so a full-size packet still fits the outer path; the receiver gets
// the packet back at its own length.
TEST(CorePadding, MultipleOf16ButNeverPastTheMtu) {
    struct Case {
        size_t mtu, packet, datagram;
    };
    const Case cases[] = {
        {1420, 84, 16 + 96 + 16},      // padded up to 96
        {1420, 1408, 16 + 1408 + 16},  // already a multiple of 16
        {1420, 1400, 16 + 1408 + 16},  // rounded up, still under the MTU
        {1420, 1419, 16 + 1420 + 16},  // rounding would pass the MTU: stops at it
        {1420, 1420, 16 + 1420 + 16},  // a full-size packet is not padded at all
        {1300, 1297, 16 + 1300 + 16},  // an MTU that is not a multiple of 16
        {1280, 1500, 16 + 1500 + 16},  // longer than the MTU: left as it is
        {0, 1420, 16 + 1424 + 16},     // no MTU known: plain multiple of 16
    };
    for (const Case& c : cases) {
        TwoCores t;
        t.a.core.setMtu(c.mtu);
        t.configure();
        auto pkt = ipv4("10.0.0.1", "10.0.0.2", c.packet - 20);
        auto wire = t.send(t.a, pkt);
        ASSERT_EQ(countType(wire, 4), 1u);
        EXPECT_EQ(wire.back().bytes.size(), c.datagram) << "mtu " << c.mtu << ", packet " << c.packet;
        ASSERT_EQ(t.b.wire.tun.size(), 1u);
        EXPECT_EQ(t.b.wire.tun[0], pkt);
    }
}

TEST_F(CoreTest, ResponderSendsNoDataBeforeConfirmation) {
    configure();
    // B wants to send before A confirmed: its packet waits, B initiates itself.
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"), [&](Datagram& d, bool fromA) {
        return !(fromA && d.type() == 4);  // A's confirmation lost
    });
    auto replies = send(b, ipv4("10.0.0.2", "10.0.0.1"), [](Datagram&, bool) { return false; });
    EXPECT_EQ(countType(replies, 4), 0u);
}

TEST_F(CoreTest, KeepaliveConfirmsWhenNothingIsStaged) {
    configure("persistent_keepalive_interval=25\n");
    auto wire = pump();
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[2].type(), 4u);
    EXPECT_EQ(wire[2].bytes.size(), 32u);
    EXPECT_TRUE(b.wire.tun.empty());
}

TEST_F(CoreTest, ReplayedDataIsIgnored) {
    configure();
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    ASSERT_EQ(b.wire.tun.size(), 1u);
    Datagram data = wire.back();
    b.core.onUdpDatagram(data.bytes, a.self, now, b.wire);
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

TEST_F(CoreTest, ReplayedInitiationGetsNoResponse) {
    configure();
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    Datagram init = wire.front();
    ASSERT_EQ(init.type(), 1u);
    now += 1s;
    b.core.onUdpDatagram(init.bytes, a.self, now, b.wire);
    EXPECT_TRUE(b.wire.sent.empty());
}

TEST_F(CoreTest, TamperedHandshakeIsSilentlyDropped) {
    configure();
    // Any flipped byte (ephemeral, static, timestamp, MAC1) stops the handshake.
    for (size_t at : {0u, 4u, 8u, 45u, 100u, 120u}) {
        Node fresh(1, "192.0.2.1:51820");
        auto bytes = initiationFrom(fresh);
        ASSERT_FALSE(bytes.empty());
        bytes[at] ^= 0x01;
        b.core.onUdpDatagram(bytes, a.self, now, b.wire);
        EXPECT_TRUE(b.wire.sent.empty()) << "flipped byte " << at;
        now += 1s;
    }
}

TEST_F(CoreTest, WrongKeysGiveNoSession) {
    struct Case {
        const char* name;
        std::string extraA, extraB;
        size_t responses;  // a wrong PSK is only noticed by the initiator
    };
    const std::string psk1 = "preshared_key=" + std::string(64, '1') + "\n";
    const std::string psk2 = "preshared_key=" + std::string(64, '2') + "\n";
    const Case cases[] = {{"psk mismatch", psk1, psk2, 1}, {"psk on one side", psk1, "", 1}};
    for (const Case& c : cases) {
        TwoCores t;
        t.configure(c.extraA, c.extraB);
        auto wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
        EXPECT_EQ(countType(wire, 2), c.responses) << c.name;
        EXPECT_EQ(countType(wire, 4), 0u) << c.name;
        EXPECT_TRUE(t.b.wire.tun.empty()) << c.name;
    }
    // B knows a different public key for A: no response at all.
    TwoCores t;
    t.configure();
    Node stranger(77, "192.0.2.1:51820");
    ASSERT_EQ(t.b.core.uapiSet("replace_peers=true\npublic_key=" + stranger.pubHex() + "\nallowed_ip=10.0.0.1/32\n",
                               t.now, t.b.wire),
              0);
    auto wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(countType(wire, 2), 0u);
}

TEST_F(CoreTest, MatchingPresharedKeysWork) {
    const std::string psk = "preshared_key=" + std::string(64, 'a') + "\n";
    configure(psk, psk);
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

TEST_F(CoreTest, InnerSourceMustBeAllowed) {
    configure();
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    send(b, ipv4("10.0.0.2", "10.0.0.1"));
    ASSERT_EQ(a.wire.tun.size(), 1u);
    send(b, ipv4("10.9.9.9", "10.0.0.1"));  // B routes it (default), A refuses the source
    ASSERT_EQ(b.core.uapiSet("public_key=" + a.pubHex() + "\nallowed_ip=0.0.0.0/0\n", now, b.wire), 0);
    send(b, ipv4("10.0.0.3", "10.0.0.1"));
    EXPECT_EQ(a.wire.tun.size(), 1u);
    // A packet for nobody's prefix is not sent at all.
    EXPECT_TRUE(send(a, ipv4("10.0.0.1", "10.7.7.7")).empty());
}

TEST_F(CoreTest, EndpointFollowsAuthenticatedSource) {
    configure();
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    aSource = Endpoint::parse("198.51.100.7:4000");
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_NE(b.core.uapiGet().find("endpoint=198.51.100.7:4000\n"), std::string::npos);
    // A forged packet from elsewhere does not move the endpoint.
    std::vector<uint8_t> junk(48, 0);
    junk[0] = 4;
    b.core.onUdpDatagram(junk, *Endpoint::parse("203.0.113.9:1"), now, b.wire);
    EXPECT_NE(b.core.uapiGet().find("endpoint=198.51.100.7:4000\n"), std::string::npos);
    // Replies go to the new place.
    b.core.onTunPacket(ipv4("10.0.0.2", "10.0.0.1"), now, b.wire);
    ASSERT_EQ(b.wire.sent.size(), 1u);
    EXPECT_EQ(b.wire.sent[0].to.text(), "198.51.100.7:4000");
}

TEST_F(CoreTest, CountersAndHandshakeTimeReported) {
    configure();
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    size_t fromA = 0, fromB = 0;
    for (auto& d : wire) (d.to == b.self ? fromA : fromB) += d.bytes.size();
    auto get = a.core.uapiGet();
    EXPECT_NE(get.find("tx_bytes=" + std::to_string(fromA) + "\n"), std::string::npos) << get;
    EXPECT_NE(get.find("rx_bytes=" + std::to_string(fromB) + "\n"), std::string::npos) << get;
    EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
}

// A new private key: the next packet starts a handshake at once, even a
// moment after the last one, and it completes with the new key.
TEST_F(CoreTest, PrivateKeyChangeHandshakesAtOnce) {
    configure();
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    ASSERT_EQ(b.wire.tun.size(), 1u);
    now += 1s;
    Node renewed(55, "192.0.2.1:51820");
    ASSERT_EQ(a.core.uapiSet("private_key=" + renewed.privHex() + "\n", now, a.wire), 0);
    ASSERT_EQ(b.core.uapiSet("public_key=" + a.pubHex() + "\nremove=true\npublic_key=" + renewed.pubHex() +
                                 "\nendpoint=" + a.self.text() + "\nallowed_ip=10.0.0.1/32\n",
                             now, b.wire),
              0);
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(countType(wire, 1), 1u);
    EXPECT_EQ(countType(wire, 2), 1u);
    EXPECT_EQ(b.wire.tun.size(), 2u);
}

// A responder's session made with its old private key and not yet
// confirmed is gone after a key change: the confirmation that arrives late
// neither delivers data nor makes the old session usable for sending.
TEST_F(CoreTest, PrivateKeyChangeDiscardsAnUnconfirmedSession) {
    configure();
    std::optional<Datagram> confirmation;
    send(a, ipv4("10.0.0.1", "10.0.0.2"), [&](Datagram& d, bool fromA) {
        if (fromA && d.type() == 4) confirmation = d;
        return !(fromA && d.type() == 4);
    });
    ASSERT_TRUE(confirmation);
    ASSERT_TRUE(b.wire.tun.empty());
    Node renewed(66, "192.0.2.2:51820");
    ASSERT_EQ(b.core.uapiSet("private_key=" + renewed.privHex() + "\n", now, b.wire), 0);
    b.core.onUdpDatagram(confirmation->bytes, a.self, now, b.wire);
    EXPECT_TRUE(b.wire.tun.empty());
    b.core.onTunPacket(ipv4("10.0.0.2", "10.0.0.1"), now, b.wire);
    ASSERT_EQ(b.wire.sent.size(), 1u);
    EXPECT_EQ(b.wire.sent[0].type(), 1u);  // a new handshake, no data on the old session
}

TEST_F(CoreTest, LowOrderPeerKeySendsNothing) {
    Node a1(1, "192.0.2.1:51820");
    // The all-zero point has small order: every shared secret with it is zero.
    ASSERT_EQ(a1.core.uapiSet("private_key=" + a1.privHex() + "\npublic_key=" + std::string(64, '0') +
                                  "\nendpoint=192.0.2.2:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=1\n",
                              now, a1.wire),
              0);
    a1.core.onTunPacket(ipv4("10.0.0.1", "10.0.0.2"), now, a1.wire);
    a1.core.onTimer(now + 100s, a1.wire);
    EXPECT_TRUE(a1.wire.sent.empty());
}

TEST_F(CoreTest, GarbageIsDroppedWithoutAnswer) {
    configure();
    send(a, ipv4("10.0.0.1", "10.0.0.2"));
    for (size_t len : {0u, 1u, 3u, 4u, 31u, 32u, 64u, 92u, 148u, 200u}) {
        for (uint8_t type : {0, 1, 2, 3, 4, 5}) {
            std::vector<uint8_t> junk(len, 0x5a);
            if (len > 0) junk[0] = type;
            if (len >= 4) junk[1] = junk[2] = junk[3] = 0;
            b.core.onUdpDatagram(junk, a.self, now, b.wire);
        }
    }
    EXPECT_TRUE(b.wire.sent.empty());
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

}  // namespace
}  // namespace velmora::wg
