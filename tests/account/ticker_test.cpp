#include "account/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// A clock that moves only when the test or the ticker's sleep moves it.
struct FakeClock {
    Clock::time_point now{};
    std::vector<Clock::duration> sleeps;  // how long each wait slept
    Ticker ticker(Clock::duration period) {
        return Ticker(
            period, [this] { return now; },
            [this](Clock::time_point t) {
                sleeps.push_back(t - now);
                now = t;
            });
    }
};

TEST(Ticker, TicksOnAGridFromTheStart) {
    FakeClock c;
    Ticker t = c.ticker(5s);
    c.now += 1s;  // a quick pass
    t.wait();
    EXPECT_EQ(c.now, Clock::time_point{} + 5s);
    c.now += 2s;
    t.wait();
    EXPECT_EQ(c.now, Clock::time_point{} + 10s);
    EXPECT_EQ(c.sleeps, (std::vector<Clock::duration>{4s, 3s}));
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
    FakeClock c;
    Ticker t = c.ticker(5s);
    c.now += 17s;  // a slow pass: ticks at 5, 10 and 15 fell meanwhile
    t.wait();      // the pending tick is taken at once
    EXPECT_TRUE(c.sleeps.empty());
    t.wait();  // the others were dropped: the next one is at 20
    EXPECT_EQ(c.now, Clock::time_point{} + 20s);
    ASSERT_EQ(c.sleeps.size(), 1u);
    EXPECT_EQ(c.sleeps[0], 3s);
}

}  // namespace
}  // namespace velmora
