// MAC1/MAC2, cookie replies under load and the per-source limit.
#include "wireguard/core/cookie.h"

#include <gtest/gtest.h>

#include "two_cores.h"
#include "wireguard/core/messages.h"
#include "wireguard/core/rate_limiter.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using testing::countType;
using testing::Datagram;
using testing::ipv4;
using testing::TwoCores;

const TimePoint kStart = TimePoint{} + std::chrono::hours(5);

TEST(Cookie, Mac1ThenMac2AfterAReply) {
    Key responderPub{};
    responderPub[0] = 9;
    CookieChecker checker;
    checker.setPublicKey(responderPub);
    CookieGenerator gen;
    gen.setPeerKey(responderPub);
    const Endpoint from = *Endpoint::parse("192.0.2.7:1234");

    std::vector<uint8_t> msg(init::kSize, 0x11);
    gen.stamp(msg, kStart);
    EXPECT_TRUE(checker.checkMac1(msg));
    EXPECT_FALSE(checker.checkMac2(msg, from, kStart));  // no cookie yet: MAC2 is zero

    std::array<uint8_t, cookie::kSize> reply{};
    checker.createReply(msg, 77, from, kStart, reply);
    EXPECT_EQ(loadLe32(reply.data()), uint32_t{kCookieReply});
    EXPECT_EQ(loadLe32(reply.data() + 4), 77u);
    auto tampered = reply;
    tampered[40] ^= 1;
    EXPECT_FALSE(gen.consumeReply(tampered, kStart));
    ASSERT_TRUE(gen.consumeReply(reply, kStart));
    EXPECT_FALSE(gen.consumeReply(reply, kStart));  // one reply per message sent

    gen.stamp(msg, kStart + 1s);
    EXPECT_TRUE(checker.checkMac1(msg));
    EXPECT_TRUE(checker.checkMac2(msg, from, kStart + 1s));
    EXPECT_FALSE(checker.checkMac2(msg, *Endpoint::parse("192.0.2.7:1235"), kStart + 1s));  // bound to the source
    // After two minutes the cookie is stale on both sides.
    gen.stamp(msg, kStart + 121s);
    EXPECT_FALSE(checker.checkMac2(msg, from, kStart + 121s));

    Key other{};
    CookieChecker wrong;
    wrong.setPublicKey(other);
    EXPECT_FALSE(wrong.checkMac1(msg));
}

TEST(LoadDetector, FollowsTheBacklogAndStaysOneSecond) {
    LoadDetector d;
    d.noteBacklog(LoadDetector::kThreshold - 1, kStart);
    EXPECT_FALSE(d.underLoad(kStart));
    d.noteBacklog(LoadDetector::kThreshold, kStart + 500ms);
    EXPECT_TRUE(d.underLoad(kStart + 500ms));
    d.noteBacklog(1, kStart + 600ms);  // a short backlog later does not end it early
    EXPECT_TRUE(d.underLoad(kStart + 1499ms));
    EXPECT_FALSE(d.underLoad(kStart + 1500ms));
}

TEST(SourceRateLimiter, BurstThenSteadyRatePerSource) {
    SourceRateLimiter r;
    const Endpoint x = *Endpoint::parse("192.0.2.1:1"), y = *Endpoint::parse("192.0.2.2:1");
    const Endpoint v6a = *Endpoint::parse("[2001:db8::1]:1"), v6b = *Endpoint::parse("[2001:db8::2]:9");
    for (unsigned i = 0; i < SourceRateLimiter::kBurst; ++i) EXPECT_TRUE(r.allow(x, kStart)) << i;
    EXPECT_FALSE(r.allow(x, kStart));
    EXPECT_TRUE(r.allow(y, kStart));  // another source has its own bucket
    EXPECT_FALSE(r.allow(x, kStart + 49ms));
    EXPECT_TRUE(r.allow(x, kStart + 50ms));  // 20 per second
    for (unsigned i = 0; i < SourceRateLimiter::kBurst; ++i) EXPECT_TRUE(r.allow(v6a, kStart));
    EXPECT_FALSE(r.allow(v6b, kStart));  // same /64
    // Idle entries are collected.
    EXPECT_TRUE(r.allow(x, kStart + 5s));
    EXPECT_EQ(r.size(), 1u);
}

// A source's bucket is keyed by family too: the IPv6 /64 c000:201:0:40::
// starts with the bytes of 192.0.2.1 and a marker, yet is another source.
TEST(SourceRateLimiter, IPv4AndIPv6SourcesNeverShareABucket) {
    SourceRateLimiter r;
    const Endpoint v4 = *Endpoint::parse("192.0.2.1:1");
    for (unsigned i = 0; i < SourceRateLimiter::kBurst; ++i) ASSERT_TRUE(r.allow(v4, kStart));
    ASSERT_FALSE(r.allow(v4, kStart));
    EXPECT_TRUE(r.allow(*Endpoint::parse("[c000:201:0:40::1]:1"), kStart));
}

// A type-1 datagram of the right size that is no real initiation; with
// `mac1For` its MAC1 is valid for that public key (the sender knows it).
std::vector<uint8_t> junkInitiation(uint8_t fill, const Key* mac1For, TimePoint now) {
    std::vector<uint8_t> junk(init::kSize, fill);
    storeLe32(junk.data(), kInitiation);
    if (mac1For) {
        CookieGenerator gen;
        gen.setPeerKey(*mac1For);
        gen.stamp(junk, now);
    }
    return junk;
}

class CookieFlow : public ::testing::Test, public TwoCores {
protected:
    // A backlog of handshake work for B: junk with a valid MAC1, received
    // at once, enough to put B under load.
    void flood() {
        const Endpoint from = *Endpoint::parse("203.0.113.5:999");
        std::vector<std::vector<uint8_t>> junk;
        std::vector<Core::Received> batch;
        for (size_t i = 0; i < LoadDetector::kThreshold; ++i) junk.push_back(junkInitiation(uint8_t(i), &b.pub, now));
        for (auto& j : junk) batch.push_back({j, &from});
        b.core.onUdpDatagrams(batch, now, b.wire);
        b.wire.sent.clear();
    }
};

// A flood the device keeps up with (one datagram at a time, 400 a second,
// from changing sources) is no backlog: a real peer that connects in the
// middle of it gets its response at once, without a cookie round trip.
// Junk without a valid MAC1 never counts, whatever its rate.
TEST(CookieLoad, SustainedFloodDoesNotMakeARealPeerWaitForACookie) {
    for (const bool validMac1 : {false, true}) {
        TwoCores t;
        t.configure();
        std::vector<Datagram> wire;
        for (int i = 0; i < 800; ++i) {
            t.now += 2500us;
            auto junk = junkInitiation(uint8_t(i), validMac1 ? &t.b.pub : nullptr, t.now);
            t.b.core.onUdpDatagram(junk, *Endpoint::parse("203.0.113.5:" + std::to_string(1000 + i)), t.now, t.b.wire);
            if (i == 400) wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
        }
        EXPECT_EQ(countType(wire, 3), 0u) << "valid MAC1: " << validMac1;
        EXPECT_EQ(countType(wire, 2), 1u) << "valid MAC1: " << validMac1;
        EXPECT_EQ(t.b.wire.tun.size(), 1u) << "valid MAC1: " << validMac1;
    }
}

TEST_F(CookieFlow, InitiatorUsesTheCookieAndCompletes) {
    configure();
    flood();
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].type(), 1u);
    EXPECT_EQ(wire[1].type(), 3u);
    EXPECT_EQ(wire[1].bytes.size(), 64u);
    EXPECT_TRUE(b.wire.tun.empty());
    // Still under load when A retries: its MAC2 now passes.
    advance(4900ms);
    flood();
    wire = advance(1s);
    EXPECT_EQ(countType(wire, 3), 0u);
    EXPECT_EQ(countType(wire, 2), 1u);
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

TEST_F(CookieFlow, WithoutLoadNoCookieIsNeeded) {
    configure();
    auto wire = send(a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(countType(wire, 3), 0u);
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

}  // namespace
}  // namespace velmora::wg
