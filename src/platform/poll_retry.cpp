/*
 * Repeats poll() after EINTR, with the wait cut to what remains until a deadline fixed on entry.
 */
#include "platform/poll_retry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velmora {

int pollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int wait = timeoutMs;
    for (;;) {
        int n = ::poll(fds, count, wait);
        if (n >= 0 || errno != EINTR) return n;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Of 1000 ms, 300 used leaves 700; below 0 poll() would wait forever, hence the clamp.
            wait = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
    }
}

}  // namespace velmora
