/*
 * Raises real signals and checks what reaches each SignalQueue once installSignalFanout has run.
 * The order is install, build the queue, then raise, since without a queue SIGTERM ends the
 * process. Cases that may end the process run in a child through EXPECT_EXIT.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>

#include <unistd.h>

using namespace std::chrono_literals;

TEST(SignalFanout, EveryQueueReceivesOneSignal) {
    velmora::installSignalFanout();
    velmora::SignalQueue a;
    velmora::SignalQueue b;
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(a.wait(2000ms), SIGINT);
    EXPECT_EQ(b.wait(2000ms), SIGINT);
    // One raise leaves one entry per queue, so nothing remains after the wait.
    EXPECT_FALSE(a.tryReceive().has_value());
}

// A queue has room for one signal: SIGTERM fills it and the later SIGINT is lost.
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

TEST(SignalFanout, HangUpAndQuitEndARunAsAnInterruptDoes) {
    velmora::installSignalFanout();
    velmora::SignalQueue q;
    for (int sig : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
        // Each signal is taken out before the next is raised, as a full queue would drop it.
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_EQ(q.wait(2000ms), sig);
    }
}

TEST(SignalFanoutDeathTest, ClosedOutputDoesNotEndTheProcess) {
    // A write to a pipe whose reader is gone fails with EPIPE instead.
    EXPECT_EXIT(
        {
            velmora::installSignalFanout();
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            const bool failed = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
            std::_Exit(failed ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SignalFanoutDeathTest, HangUpIgnoredByTheStarterStaysIgnored) {
    // nohup: the hang-up neither ends the process nor reaches a queue.
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            velmora::installSignalFanout();
            velmora::SignalQueue q;
            ::raise(SIGHUP);
            std::_Exit(q.wait(200ms).has_value() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
}
