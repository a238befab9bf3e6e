/*
 * Feeds counters to a replay window and checks which it accepts. A counter passes once, if it is
 * below the limit and no more than kWindowSize behind the highest accepted. Every accepted counter
 * changes the state, so the order of calls within a test is part of the expectation.
 */
#include "wireguard/core/replay_window.h"

#include <gtest/gtest.h>

#include "wireguard/core/messages.h"

namespace velmora::wg {
namespace {

// The smallest distance behind the highest counter that is too old; kLim - 1 behind still fits.
constexpr uint64_t kLim = ReplayWindow::kWindowSize + 1;
constexpr uint64_t kReject = kRejectAfterMessages;

// The classic 34-step sequence: in order, out of order, window edges, limit.
TEST(ReplayWindow, ClassicSequence) {
    struct Step {
        uint64_t counter;
        bool accepted;
    };
    // All steps share one window. After kLim + 16 the oldest usable counter is 17, so 3 is refused
    // although it was never seen.
    const Step steps[] = {
        {0, true},
        {1, true},
        {1, false},
        {9, true},
        {8, true},
        {7, true},
        {7, false},
        {kLim, true},
        {kLim - 1, true},
        {kLim - 1, false},
        {kLim - 2, true},
        {2, true},
        {2, false},
        {kLim + 16, true},
        {3, false},
        {kLim + 16, false},
        {kLim * 4, true},
        {kLim * 4 - (kLim - 1), true},
        {10, false},
        {kLim * 4 - kLim, false},
        {kLim * 4 - (kLim + 1), false},
        {kLim * 4 - (kLim - 2), true},
        {kLim * 4 + 1 - kLim, false},
        {0, false},
        {kReject, false},
        {kReject - 1, true},
        {kReject, false},
        {kReject - 1, false},
        {kReject - 2, true},
        {kReject + 1, false},
        {kReject + 2, false},
        {kReject - 2, false},
        {kReject - 3, true},
        {0, false},
    };
    ReplayWindow w;
    int i = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(w.accept(s.counter, kReject), s.accepted) << "step " << ++i << " counter " << s.counter;
    }
}

// The whole window is usable in any order, and one step beyond it is not.
TEST(ReplayWindow, WindowBoundsInBulk) {
    for (bool reverse : {false, true}) {
        ReplayWindow w;
        const uint64_t top = ReplayWindow::kWindowSize + 1;
        EXPECT_TRUE(w.accept(top, kReject));
        for (uint64_t i = 1; i <= ReplayWindow::kWindowSize; ++i) {
            // Forward runs go down from top - 1 to 1, reverse runs go up from 1. Counter 0 lies
            // kWindowSize + 1 behind top and is refused.
            uint64_t c = reverse ? i : top - i;
            EXPECT_TRUE(w.accept(c, kReject)) << c;
        }
        EXPECT_FALSE(w.accept(0, kReject));
        for (uint64_t i = 1; i <= top; ++i) EXPECT_FALSE(w.accept(i, kReject)) << i;
    }
}

TEST(ReplayWindow, LargeJumpForgetsEverything) {
    ReplayWindow w;
    for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(w.accept(i, kReject));
    const uint64_t far = 1'000'000;
    EXPECT_TRUE(w.accept(far, kReject));
    // This counter was never seen, so marks left over from before the jump must not make it look
    // used.
    EXPECT_TRUE(w.accept(far - ReplayWindow::kWindowSize, kReject));
    EXPECT_FALSE(w.accept(far - ReplayWindow::kWindowSize - 1, kReject));
    EXPECT_FALSE(w.accept(199, kReject));
    // Reset must drop the highest counter as well as the seen marks, or 199 would stay refused.
    w.reset();
    EXPECT_TRUE(w.accept(199, kReject));
}

}  // namespace
}  // namespace velmora::wg
