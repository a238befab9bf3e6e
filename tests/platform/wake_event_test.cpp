/*
 * Checks that one WakeEvent releases several blocked threads and stays fired for later callers of
 * wait() and poll.
 */
#include "platform/wake_event.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(WakeEvent, OneFireWakesEveryWaiterAndStaysFired) {
    WakeEvent event;
    EXPECT_FALSE(event.fired());
    std::atomic<int> woken{0};
    std::thread waiters[3];
    for (auto& t : waiters) t = std::thread([&] {
        event.wait();
        woken.fetch_add(1);
    });
    // Gives the threads time to block, so a wait that returns before the fire shows in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 0);
    event.fire();
    event.fire();  // idempotent
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(event.fired());
    // A poll loop that starts later still sees it.
    pollfd p{event.fd(), POLLIN, 0};
    // With a timeout of 0, the descriptor must be readable already.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    event.wait();  // returns at once
}

}  // namespace
}  // namespace velmora
