// The handshake queue: bounded, oldest dropped first, each message given
// out with what waited, and a close that wakes the waiting thread.
#include "wireguard/runtime/handshake_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;

// `count` messages of 148 bytes, the first byte of each its number.
std::vector<std::vector<uint8_t>> messages(size_t count, size_t first = 0) {
    std::vector<std::vector<uint8_t>> m;
    // The cast wraps at 256, so messages(5, 200) gives first bytes 200 to 204, while a list longer
    // than 256 repeats its numbers.
    for (size_t i = 0; i < count; ++i) m.emplace_back(148, uint8_t(first + i));
    return m;
}

void push(HandshakeQueue& q, std::vector<std::vector<uint8_t>>& ms, const Endpoint& from, TimePoint at) {
    std::vector<Core::Received> batch;
    for (auto& m : ms) batch.push_back({m, &from});
    // ASSERT_TRUE leaves only this helper, so after a refused push the calling test still runs on.
    ASSERT_TRUE(q.push(batch, at));
}

TEST(HandshakeQueue, GivesTheOldestFirstWithWhatWaited) {
    HandshakeQueue q;
    const Endpoint from = *Endpoint::parse("192.0.2.1:51820");
    auto ms = messages(3);
    // Backdating the arrival by 50 ms gives the wait checked below a sure lower bound without
    // sleeping.
    push(q, ms, from, Clock::now() - 50ms);
    HandshakeQueue::Message m;
    HandshakeBacklog backlog;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(q.pop(m, backlog));
        EXPECT_EQ(m.view().size(), 148u);
        EXPECT_EQ(m.view()[0], i);
        EXPECT_EQ(m.from, from);
        // With three pushed and one taken per round, this runs 3, 2, 1.
        EXPECT_EQ(backlog.waiting, 3 - i) << "the count includes the message taken";
        EXPECT_GE(backlog.waited, 50ms);
    }
    EXPECT_EQ(q.size(), 0u);
}

TEST(HandshakeQueue, AFloodPushesOutTheOldest) {
    HandshakeQueue q;
    const Endpoint from = *Endpoint::parse("192.0.2.1:51820");
    auto first = messages(HandshakeQueue::kCapacity);
    push(q, first, from, Clock::now());
    // Numbers from 200 keep the newcomers apart from the survivor expected at the front, number 5.
    auto more = messages(5, 200);
    push(q, more, from, Clock::now());
    EXPECT_EQ(q.size(), HandshakeQueue::kCapacity);
    EXPECT_EQ(q.dropped(), 5u);
    HandshakeQueue::Message m;
    HandshakeBacklog backlog;
    ASSERT_TRUE(q.pop(m, backlog));
    EXPECT_EQ(m.view()[0], 5) << "the first five made room";
    EXPECT_EQ(backlog.waiting, HandshakeQueue::kCapacity);
}

TEST(HandshakeQueue, CloseWakesTheWaiterAndRefusesMore) {
    HandshakeQueue q;
    std::thread waiter([&] {
        HandshakeQueue::Message m;
        HandshakeBacklog backlog;
        // Nothing is pushed in this test, so only the close can end this pop, and it must report
        // false.
        EXPECT_FALSE(q.pop(m, backlog));
    });
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; either way pop must return
    q.close();
    // If close failed to wake the waiter, the test would hang here.
    waiter.join();
    auto ms = messages(1);
    const Endpoint from = *Endpoint::parse("192.0.2.1:51820");
    std::vector<Core::Received> batch{{ms[0], &from}};
    // Calls the queue directly because the push helper above asserts success.
    EXPECT_FALSE(q.push(batch, Clock::now()));
}

}  // namespace
}  // namespace velmora::wg
