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

TEST(LoadDetector, TurnsOnPastTheThresholdAndStaysOneSecond) {
    LoadDetector d;
    for (unsigned i = 0; i < LoadDetector::kThreshold; ++i) EXPECT_FALSE(d.note(kStart + 1ms * i));
    EXPECT_TRUE(d.note(kStart + 500ms));
    EXPECT_TRUE(d.underLoad(kStart + 1499ms));
    EXPECT_FALSE(d.underLoad(kStart + 1500ms));
    EXPECT_FALSE(d.note(kStart + 2s));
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

class CookieFlow : public ::testing::Test, public TwoCores {
protected:
    // Handshake-shaped junk with a valid MAC1 for B, enough to put B under load.
    void flood() {
        CookieGenerator gen;
        gen.setPeerKey(b.pub);
        for (unsigned i = 0; i <= LoadDetector::kThreshold; ++i) {
            std::vector<uint8_t> junk(init::kSize, static_cast<uint8_t>(i));
            storeLe32(junk.data(), kInitiation);
            gen.stamp(junk, now);
            b.core.onUdpDatagram(junk, *Endpoint::parse("203.0.113.5:999"), now, b.wire);
        }
        b.wire.sent.clear();
    }
};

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
