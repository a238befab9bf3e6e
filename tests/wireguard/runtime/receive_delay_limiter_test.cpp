// The receive queue's delay limit: no drop while datagrams wait less than
// the target or only briefly longer; under a standing queue drops come
// after one interval and then ever closer together; they stop once the
// queue is short again.
#include <gtest/gtest.h>

#include <vector>

#include "wireguard/runtime/receive_delay_limiter.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// Feeds one datagram per millisecond from `from` for `count` ms with the
// given wait; returns the times (ms) of the drops.
std::vector<long> drops(ReceiveDelayLimiter& l, long from, long count, ns sojourn) {
    std::vector<long> out;
    for (long t = from; t < from + count; ++t)
        if (l.shouldDrop(ns(std::chrono::milliseconds(t)), sojourn)) out.push_back(t);
    return out;
}

TEST(ReceiveDelayLimiter, ShortQueueIsNeverDropped) {
    ReceiveDelayLimiter l;
    EXPECT_TRUE(drops(l, 1000, 5000, 4ms).empty());
}

TEST(ReceiveDelayLimiter, BriefExcessIsTolerated) {
    ReceiveDelayLimiter l;
    EXPECT_TRUE(drops(l, 1000, 99, 20ms).empty());   // above target for less than an interval
    EXPECT_TRUE(drops(l, 1099, 1000, 1ms).empty());  // then drained
}

TEST(ReceiveDelayLimiter, StandingQueueIsDroppedEverFasterUntilItDrains) {
    ReceiveDelayLimiter l;
    const auto d = drops(l, 1000, 1000, 20ms);
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[0], 1100);  // one interval after the wait first exceeded the target
    for (size_t i = 2; i < d.size(); ++i) EXPECT_LE(d[i] - d[i - 1], d[i - 1] - d[i - 2]) << i;
    EXPECT_LT(d.back() - d[d.size() - 2], 100);
    EXPECT_TRUE(drops(l, 2000, 1000, 2ms).empty());
}

}  // namespace
}  // namespace velmora::wg
