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

TEST(LoadDetector, FollowsWhatWaitsAndStaysOneSecond) {
    // Load needs both: enough messages waiting, and the one taken having
    // waited; a burst cleared at once is none, however large.
    const auto wait = LoadDetector::kMaxWait;
    const struct {
        size_t waiting;
        std::chrono::nanoseconds waited;
        bool load;
    } cases[] = {
        {LoadDetector::kThreshold - 1, 10 * wait, false},
        {LoadDetector::kThreshold, wait - 1ns, false},
        {1024, wait / 10, false},
        {LoadDetector::kThreshold, wait, true},
        {1024, 10 * wait, true},
    };
    for (const auto& c : cases) {
        LoadDetector d;
        d.noteBacklog({c.waiting, c.waited}, kStart);
        EXPECT_EQ(d.underLoad(kStart), c.load) << c.waiting << " waiting, " << c.waited.count() << " ns";
    }
    LoadDetector d;
    d.noteBacklog({LoadDetector::kThreshold, wait}, kStart + 500ms);
    EXPECT_TRUE(d.underLoad(kStart + 500ms));
    d.noteBacklog({1, 0ns}, kStart + 600ms);  // a short backlog later does not end it early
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

// A full table refuses new sources but serves those it holds; a source
// frees its entry once idle for a second, the oldest first.
TEST(SourceRateLimiter, FullTableAdmitsNewSourcesAsOldOnesGoIdle) {
    SourceRateLimiter r;
    auto source = [](size_t i) {
        return *Endpoint::parse("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                                std::to_string(i & 255) + ":1");
    };
    const size_t full = SourceRateLimiter::kMaxEntries;
    for (size_t i = 0; i < full; ++i) ASSERT_TRUE(r.allow(source(i), kStart + std::chrono::microseconds(i))) << i;
    EXPECT_EQ(r.size(), full);
    const Endpoint newcomer = *Endpoint::parse("192.0.2.77:1");
    EXPECT_FALSE(r.allow(newcomer, kStart + 900ms));
    EXPECT_TRUE(r.allow(source(0), kStart + 900ms)) << "a source the table holds is still served";
    // source(1) has been idle for a second: it leaves, the newcomer enters.
    EXPECT_TRUE(r.allow(newcomer, kStart + 1s + std::chrono::microseconds(1)));
    EXPECT_EQ(r.size(), full);
    EXPECT_FALSE(r.allow(*Endpoint::parse("192.0.2.78:1"), kStart + 1s + std::chrono::microseconds(1)));
    // Once all are idle, the table empties down to the caller.
    EXPECT_TRUE(r.allow(newcomer, kStart + 5s));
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

// A backlog the handshake queue reports when a message is taken from it.
HandshakeBacklog backlog(size_t waiting, std::chrono::nanoseconds waited) { return {waiting, waited}; }

class CookieFlow : public ::testing::Test, public TwoCores {
protected:
    // A handshake message taken from a queue B is behind on: junk with a
    // valid MAC1, enough to put B under load.
    void flood() {
        const Endpoint from = *Endpoint::parse("203.0.113.5:999");
        auto junk = junkInitiation(7, &b.pub, now);
        b.core.onHandshakeMessage(junk, from, backlog(LoadDetector::kThreshold, LoadDetector::kMaxWait), now, b.wire);
        ASSERT_EQ(countType(b.wire.sent, 3), 1u) << "the junk itself gets a cookie reply";
        b.wire.sent.clear();
    }
};

// A flood the device keeps up with (each message taken at once from a
// short queue, 400 a second, from changing sources) is no backlog: a real
// peer that connects in the middle of it gets its response at once,
// without a cookie round trip. Nor is a burst, however large, cleared
// within the allowed wait.
TEST(CookieLoad, FloodTheDeviceKeepsUpWithDoesNotMakeARealPeerWaitForACookie) {
    const HandshakeBacklog kept[] = {backlog(1, 50us), backlog(3, LoadDetector::kMaxWait),
                                     backlog(1024, LoadDetector::kMaxWait / 2)};
    for (const bool validMac1 : {false, true}) {
        for (const HandshakeBacklog& waiting : kept) {
            TwoCores t;
            t.configure();
            std::vector<Datagram> wire;
            for (int i = 0; i < 800; ++i) {
                t.now += 2500us;
                auto junk = junkInitiation(uint8_t(i), validMac1 ? &t.b.pub : nullptr, t.now);
                t.b.core.onHandshakeMessage(junk, *Endpoint::parse("203.0.113.5:" + std::to_string(1000 + i)), waiting,
                                            t.now, t.b.wire);
                if (i == 400) wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
            }
            const std::string what = "valid MAC1: " + std::to_string(validMac1) + ", " +
                                     std::to_string(waiting.waiting) + " waiting";
            EXPECT_EQ(countType(wire, 3), 0u) << what;
            EXPECT_EQ(countType(wire, 2), 1u) << what;
            EXPECT_EQ(t.b.wire.tun.size(), 1u) << what;
        }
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
