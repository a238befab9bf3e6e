/*
 * Checks the log lines about a tunnel's first handshake and the parsing of the device's answer to
 * a "get" request. The report is driven by hand: each look gets a made-up handshake time and a
 * made-up "now", so nothing sleeps. Handshake times are on the wall clock, while the looks run on
 * the steady clock, which is why a report takes both starting points. A report remembers what it
 * has said, so the order of looks matters.
 */
#include "vpn/first_handshake.h"

#include <gtest/gtest.h>

#include "vpn/uapi_figures.h"

namespace velmora::vpn {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Each case is a series of looks at one report, in rising time, with the line expected from each.
TEST(FirstHandshakeReport, OneLineForTheFirstHandshakeOrOneWarning) {
    struct Look {
        std::chrono::milliseconds at;                  // after the configuration
        std::optional<std::chrono::milliseconds> hs;   // the device's latest handshake, after the configuration
        const char* line;                              // expected, "" for none
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    // In "at once" the look at 40 ms reports the 7 ms handshake, and the newer one at 125 s stays
    // silent because the first was already reported. "late" shows that the warning does not use up
    // the success line. In "clock set back" the handshake lies 3 s before the configuration and is
    // shown as 0 ms, not -3000.
    const Case cases[] = {
        {"at once", {{20ms, std::nullopt, ""}, {40ms, 7ms, "Connected to Germany: first handshake after 7 ms"},
                     {60ms, 7ms, ""}, {30s, 125s, ""}}},
        {"never",
         {{9999ms, std::nullopt, ""},
          {10s, std::nullopt,
           "No answer from 198.51.100.10:51820 after 10 s: no handshake with the server yet; still trying"},
          {11s, std::nullopt, ""}}},
        {"late", {{10s, std::nullopt, "No answer from 198.51.100.10:51820 after 10 s: no handshake with the server "
                                       "yet; still trying"},
                  {15500ms, 15210ms, "Connected to Germany: first handshake after 15210 ms"}}},
        {"clock set back", {{20ms, -3s, "Connected to Germany: first handshake after 0 ms"}}},
    };
    const Steady::time_point start = Steady::now();
    const Wall::time_point wallStart = Wall::now();
    for (const Case& c : cases) {
        // A new report for each case, or the lines already given in one case would silence the
        // next.
        FirstHandshakeReport report("Germany", "198.51.100.10:51820", start, wallStart);
        for (const Look& l : c.looks) {
            std::optional<Wall::time_point> hs;
            if (l.hs) hs = wallStart + *l.hs;
            EXPECT_EQ(report.look(hs, start + l.at).value_or(""), l.line) << c.name << " at " << l.at.count();
        }
    }
}

// The location and the endpoint's port are the service's text.
TEST(FirstHandshakeReport, ServiceTextIsLoggedWithoutControlCharacters) {
    const Steady::time_point start = Steady::now();
    const Wall::time_point wallStart = Wall::now();
    const std::string hostile = "\x1b]0;x\x07";
    // The two control bytes, 0x1b and 0x07, each become U+FFFD (EF BF BD in UTF-8); the printable
    // "]0;x" between them stays.
    const std::string shown = "\xEF\xBF\xBD]0;x\xEF\xBF\xBD";
    FirstHandshakeReport late("Ger" + hostile, "198.51.100.10:51820" + hostile, start, wallStart);
    // The warning shows the endpoint and the success line shows the location, so two looks cover
    // both texts.
    EXPECT_EQ(late.look(std::nullopt, start + 10s).value_or(""),
              "No answer from 198.51.100.10:51820" + shown + " after 10 s: no handshake with the server yet; still trying");
    EXPECT_EQ(late.look(wallStart + 11s, start + 11s).value_or(""),
              "Connected to Ger" + shown + ": first handshake after 11000 ms");
}

TEST(FirstHandshakeReport, LooksOftenUntilTheWarningThenRarelyThenNever) {
    const Steady::time_point start = Steady::now();
    FirstHandshakeReport report("Germany", "198.51.100.10:51820", start, Wall::now());
    EXPECT_EQ(report.nextLookInMs(start), 0);  // at once
    EXPECT_FALSE(report.look(std::nullopt, start));
    EXPECT_EQ(report.nextLookInMs(start), 20);
    // The next look is due 20 ms after the one at the start; 5 ms later 15 ms remain.
    EXPECT_EQ(report.nextLookInMs(start + 5ms), 15);
    EXPECT_FALSE(report.look(std::nullopt, start + 9990ms));
    // The warning is due at 10000 ms, so 10 ms remain, less than the usual step of 20.
    EXPECT_EQ(report.nextLookInMs(start + 9990ms), 10);  // not past the warning's moment
    // An overdue look gives 0, not a negative wait, since -1 means that no look is needed any
    // more.
    EXPECT_EQ(report.nextLookInMs(start + 12s), 0);
    ASSERT_TRUE(report.look(std::nullopt, start + 12s));
    EXPECT_EQ(report.nextLookInMs(start + 12s), 500);
    ASSERT_TRUE(report.look(Wall::now(), start + 13s));
    EXPECT_EQ(report.nextLookInMs(start + 13s), -1);
}

// Two peers in one answer: the byte counts are summed (1000 + 1 and 2000 + 2), while the endpoint
// is the first peer's.
TEST(ParseUapiGet, FiguresOfTheAnswer) {
    const std::string answer =
        "private_key=aa\nlisten_port=40000\n"
        "public_key=bb\nendpoint=198.51.100.10:51820\nlast_handshake_time_sec=1700000000\n"
        "last_handshake_time_nsec=250000000\nrx_bytes=1000\ntx_bytes=2000\nallowed_ip=0.0.0.0/0\n"
        "public_key=cc\nendpoint=192.0.2.1:1\nlast_handshake_time_sec=1600000000\nlast_handshake_time_nsec=0\n"
        "rx_bytes=1\ntx_bytes=2\nerrno=0\n\n";
    auto f = parseUapiGet(answer);
    ASSERT_TRUE(f) << f.message();
    EXPECT_EQ(f.value().endpoint, "198.51.100.10:51820");
    ASSERT_TRUE(f.value().lastHandshake);
    // 1700000000 s and 250000000 ns make 1700000000250 ms, so the nanosecond part must not be
    // dropped.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f.value().lastHandshake->time_since_epoch()).count(),
              1700000000250);
    EXPECT_EQ(f.value().rxBytes, 1001u);
    EXPECT_EQ(f.value().txBytes, 2002u);
}

TEST(ParseUapiGet, NoHandshakeYetAndBrokenAnswers) {
    // A handshake time of zero means none yet and must not be read as a moment in 1970.
    auto fresh = parseUapiGet("public_key=bb\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nerrno=0\n\n");
    ASSERT_TRUE(fresh) << fresh.message();
    EXPECT_FALSE(fresh.value().lastHandshake);
    EXPECT_EQ(fresh.value().endpoint, "");

    // In turn: a reported failure, no errno line, a letter after a number, a line without "=", an
    // empty answer and a negative count. Each must be an error, not figures of zero.
    for (const char* broken : {"errno=1\n\n", "public_key=bb\n\n", "rx_bytes=12x\nerrno=0\n\n", "garbage\nerrno=0\n\n",
                               "", "tx_bytes=-1\nerrno=0\n\n"}) {
        EXPECT_FALSE(parseUapiGet(broken)) << broken;
    }
}

}  // namespace
}  // namespace velmora::vpn
