#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;

TEST(SignalFanout, EveryQueueReceivesOneSignal) {
    velmora::installSignalFanout();
    velmora::SignalQueue a;
    velmora::SignalQueue b;
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(a.wait(2000ms), SIGINT);
    EXPECT_EQ(b.wait(2000ms), SIGINT);
    EXPECT_FALSE(a.tryReceive().has_value());
}

TEST(SignalFanout, FullQueueDropsExtraSignal) {
    velmora::installSignalFanout();
    velmora::SignalQueue q;
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(q.wait(2000ms), SIGTERM);
    EXPECT_FALSE(q.wait(50ms).has_value());
}

TEST(SignalFanoutDeathTest, WithoutQueuesSignalEndsProcess) {
    EXPECT_EXIT(
        {
            velmora::installSignalFanout();
            ::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}
