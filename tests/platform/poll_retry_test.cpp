#include "platform/poll_retry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 sent to the polling thread every 20 ms while it lives: each one
// interrupts the poll (no SA_RESTART; poll is never restarted anyway).
class Interrupter {
public:
    Interrupter() : target_(pthread_self()) {
        struct sigaction sa {};
        sa.sa_handler = countInterruption;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!done_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Interrupter() {
        done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(PollRetry, WaitsThroughInterruptionsForTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    interruptions = 0;
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    int n;
    {
        Interrupter interrupter;
        pollfd p{fds[0], POLLIN, 0};
        n = pollRetry(&p, 1, -1);
        EXPECT_TRUE(p.revents & POLLIN);
    }
    writer.join();
    EXPECT_EQ(n, 1);
    EXPECT_GT(interruptions.load(), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(PollRetry, KeepsAFiniteTimeoutAsADeadline) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    interruptions = 0;
    const auto start = std::chrono::steady_clock::now();
    int n;
    {
        Interrupter interrupter;
        pollfd p{fds[0], POLLIN, 0};
        n = pollRetry(&p, 1, 300);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 0);
    EXPECT_GE(took, 250ms);
    // Restarting with the full timeout after each interruption would never
    // end while the interruptions go on.
    EXPECT_LT(took, 10s);
    EXPECT_GT(interruptions.load(), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(PollRetry, GivesARealFailureBackAtOnce) {
    // More descriptors than the process may open: EINVAL, not a retry. The
    // limit is lowered for the call so the array stays small and readable.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<pollfd> p(32, pollfd{-1, POLLIN, 0});
    errno = 0;
    const int result = pollRetry(p.data(), p.size(), -1);
    const int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace velmora
