// Protocol timers driven by a test clock over the in-memory wire.
#include <gtest/gtest.h>

#include <algorithm>

#include "two_cores.h"
#include "wireguard/core/cookie.h"
#include "wireguard/core/messages.h"
#include "wireguard/core/noise.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::ipv4;
using testing::Node;
using testing::TwoCores;

struct Seen {
    TimePoint at;
    bool fromA;
    uint32_t type;
    size_t size;
};

class TimersTest : public ::testing::Test, public TwoCores {
protected:
    std::vector<Seen> seen;
    bool dropFromA = false, dropFromB = false;
    Filter recorder() {
        return [this](Datagram& d, bool fromA) {
            seen.push_back({now, fromA, d.type(), d.bytes.size()});
            return fromA ? !dropFromA : !dropFromB;
        };
    }
    void establish() {
        configure();
        send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
        ASSERT_EQ(b.wire.tun.size(), 1u);
        seen.clear();
    }
    std::vector<Seen> of(bool fromA, uint32_t type, size_t size = 0) const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.fromA == fromA && s.type == type && (size == 0 || s.size == size)) out.push_back(s);
        return out;
    }
    bool logged(const Node& n, std::string_view text) const {
        return std::any_of(n.wire.logs.begin(), n.wire.logs.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

TEST_F(TimersTest, InitiationRetriedWithJitterThenGivenUp) {
    configure();
    dropFromA = true;
    const TimePoint start = now;
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    advance(300s, recorder());
    auto inits = of(true, 1);
    ASSERT_EQ(inits.size(), 20u);  // the first one and 19 retries, about 95 s
    EXPECT_EQ(inits[0].at, start);
    for (size_t i = 1; i < inits.size(); ++i) {
        auto gap = inits[i].at - inits[i - 1].at;
        EXPECT_GE(gap, 5s);
        EXPECT_LE(gap, 5s + 333ms);
    }
    EXPECT_LT(inits.back().at - start, 100s + 19 * 333ms);
    EXPECT_TRUE(logged(a, "giving up"));
    // A new packet starts over.
    seen.clear();
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    EXPECT_EQ(of(true, 1).size(), 1u);
}

TEST_F(TimersTest, PassiveKeepaliveTenSecondsAfterReceiving) {
    establish();
    const TimePoint t0 = now;
    send(b, ipv4("10.0.0.2", "10.0.0.1"), recorder());
    advance(30s, recorder());
    auto keepalives = of(true, 4, 32);
    ASSERT_EQ(keepalives.size(), 1u);
    EXPECT_EQ(keepalives[0].at, t0 + 10s);
    EXPECT_TRUE(of(false, 1).empty());
    EXPECT_TRUE(of(true, 1).empty());
}

TEST_F(TimersTest, NewHandshakeWhenSendingWithoutHearingBack) {
    establish();
    const TimePoint t0 = now;
    dropFromB = true;
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    advance(16s, recorder());
    auto inits = of(true, 1);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_GE(inits[0].at, t0 + 15s);
    EXPECT_LE(inits[0].at, t0 + 15s + 333ms);
}

TEST_F(TimersTest, InitiatorRekeysAfterTwoMinutes) {
    establish();
    const TimePoint t0 = now;
    for (int i = 0; i < 16; ++i) {
        send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
        advance(10s, recorder());
    }
    auto inits = of(true, 1);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_GE(inits[0].at, t0 + 120s);
    EXPECT_LE(inits[0].at, t0 + 130s);
    EXPECT_TRUE(of(false, 1).empty());  // the responder does not rekey on age
    EXPECT_EQ(of(false, 2).size(), 1u);
    EXPECT_EQ(b.wire.tun.size(), 17u);  // no packet lost across the rekey
}

// Past 165 s the initiator renews its session when it receives data, even
// if it sends nothing itself, so the session does not die in the peer's hands.
TEST_F(TimersTest, InitiatorRekeysOnReceiveAfter165Seconds) {
    establish();
    advance(164s, recorder());
    seen.clear();
    send(b, ipv4("10.0.0.2", "10.0.0.1"), recorder());
    EXPECT_TRUE(of(true, 1).empty()) << "at 164 s the session is still fresh enough";
    advance(1s, recorder());
    send(b, ipv4("10.0.0.2", "10.0.0.1"), recorder());
    EXPECT_EQ(of(true, 1).size(), 1u);
    EXPECT_EQ(of(false, 2).size(), 1u);
    EXPECT_EQ(a.wire.tun.size(), 2u);
    // Once renewed, further data does not start another handshake.
    send(b, ipv4("10.0.0.2", "10.0.0.1"), recorder());
    EXPECT_EQ(of(true, 1).size(), 1u);
}

// The message limits of a session: the message that brings the send counter
// to 2^60 starts a rekey; at 2^64 - 2^13 - 1 nothing more is sent on it and
// the packet waits for the new session.
TEST(MessageLimits, RekeyAfterMessagesAndNothingSentPastTheRejectLimit) {
    struct Case {
        const char* name;
        uint64_t counter;            // A's send counter before the packet
        uint64_t dataCounter;        // the counter A's packet goes out with
        size_t initiations;
    };
    const Case cases[] = {
        {"below the rekey limit", kRekeyAfterMessages - 2, kRekeyAfterMessages - 2, 0},
        {"reaching the rekey limit", kRekeyAfterMessages - 1, kRekeyAfterMessages - 1, 1},
        {"at the reject limit", kRejectAfterMessages, 0, 1},  // sent on the new session
    };
    for (const Case& c : cases) {
        TwoCores t;
        t.configure();
        t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
        t.now += 6s;  // past the rekey timeout of the first handshake
        ASSERT_TRUE(t.a.core.setSendCounterForTesting(t.b.pub, c.counter));
        auto wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"));
        std::vector<uint64_t> dataCounters;
        for (const Datagram& d : wire)  // A's data, keepalives (32 bytes) aside
            if (d.type() == 4 && d.to == t.b.self && d.bytes.size() > 32)
                dataCounters.push_back(loadLe64(d.bytes.data() + 8));
        ASSERT_EQ(dataCounters.size(), 1u) << c.name;
        EXPECT_EQ(dataCounters[0], c.dataCounter) << c.name;
        EXPECT_EQ(testing::countType(wire, 1), c.initiations) << c.name;
        EXPECT_EQ(t.b.wire.tun.size(), 2u) << c.name;
    }
}

TEST_F(TimersTest, NothingSentOnASessionOlderThanRejectTime) {
    establish();
    dropFromA = dropFromB = true;
    advance(181s, recorder());
    seen.clear();
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    EXPECT_TRUE(of(true, 4).empty());
    EXPECT_EQ(of(true, 1).size(), 1u);
    // Data for an expired session is not accepted either.
    dropFromB = false;
    b.core.onTunPacket(ipv4("10.0.0.2", "10.0.0.1"), now, b.wire);
    EXPECT_TRUE(b.wire.sent.size() <= 1u && (b.wire.sent.empty() || b.wire.sent[0].type() == 1u));
}

TEST_F(TimersTest, KeysZeroedAfterThreeRejectTimes) {
    establish();
    dropFromA = dropFromB = true;
    advance(539s, recorder());
    EXPECT_FALSE(logged(a, "Removing all keys"));
    advance(2s, recorder());
    EXPECT_TRUE(logged(a, "Removing all keys"));
    EXPECT_TRUE(logged(b, "Removing all keys"));
    EXPECT_EQ(a.core.nextDeadline(), TimePoint::max());
}

TEST_F(TimersTest, PersistentKeepaliveAtItsPeriod) {
    configure("persistent_keepalive_interval=25\n");
    const TimePoint t0 = now;
    pump(recorder());
    seen.clear();
    advance(101s, recorder());
    auto keepalives = of(true, 4, 32);
    ASSERT_EQ(keepalives.size(), 4u);
    for (size_t i = 0; i < keepalives.size(); ++i) EXPECT_EQ(keepalives[i].at, t0 + 25s * (i + 1));
}

// Each initiation is stamped from the wall clock of that moment. A device
// that started before its clock was set (a board without a real-time clock
// whose clock NTP corrects later) is refused while its clock is wrong, and
// accepted again once it is right, without a restart.
TEST_F(TimersTest, InitiationStampFollowsACorrectedWallClock) {
    configure();
    // Before this start, the peer accepted an initiation with A's key stamped
    // at the true time.
    Node earlier(1, "192.0.2.1:51820");
    earlier.wall = b.wall;
    auto initiation = initiationFrom(earlier);
    b.core.onUdpDatagram(initiation, a.self, now, b.wire);
    ASSERT_EQ(b.wire.sent.size(), 1u);
    b.wire.sent.clear();

    now += 1s;
    a.wall = WallTime(std::chrono::seconds(3600));  // not set yet: early 1970
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    EXPECT_TRUE(of(false, 2).empty()) << "a stamp in the past is refused";
    a.wall = b.wall + 10min;  // corrected
    advance(6s, recorder());
    EXPECT_EQ(of(false, 2).size(), 1u);
    EXPECT_EQ(b.wire.tun.size(), 1u);
}

// Stamps never go back, even when the wall clock does: each initiation is
// stamped after the last one sent, so the peer still accepts it.
TEST_F(TimersTest, InitiationStampNeverGoesBack) {
    establish();
    a.wall -= 1h;
    advance(125s);  // the initiator rekeys on the next send after two minutes
    send(a, ipv4("10.0.0.1", "10.0.0.2"), recorder());
    EXPECT_EQ(of(true, 1).size(), 1u);
    EXPECT_EQ(of(false, 2).size(), 1u);
}

TEST_F(TimersTest, InitiationFloodLimitPerPeer) {
    configure();
    // Three valid initiations from A's key with rising timestamps: the second
    // comes 5 ms after the first and is ignored, the third 25 ms after it is not.
    StaticIdentity self;
    self.set(a.priv);
    CookieGenerator macs;
    macs.setPeerKey(b.pub);
    auto make = [&](int n) {
        Handshake hs;
        hs.remoteStatic = b.pub;
        hs.precompute(self);
        std::vector<uint8_t> msg(init::kSize);
        auto ts = tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + n)));
        EXPECT_TRUE(createInitiation(self, hs, 1000u + static_cast<uint32_t>(n), ts, msg));
        macs.stamp(msg, now);
        return msg;
    };
    auto m1 = make(1), m2 = make(2), m3 = make(3);
    b.core.onUdpDatagram(m1, a.self, now, b.wire);
    EXPECT_EQ(b.wire.sent.size(), 1u);
    b.core.onUdpDatagram(m2, a.self, now + 5ms, b.wire);
    EXPECT_EQ(b.wire.sent.size(), 1u);
    b.core.onUdpDatagram(m3, a.self, now + 25ms, b.wire);
    EXPECT_EQ(b.wire.sent.size(), 2u);
}

}  // namespace
}  // namespace velmora::wg
