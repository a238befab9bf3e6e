// A periodic timer for polling loops: ticks fall on a fixed grid from the
// start, and a tick that falls while the caller is busy stays pending (at
// most one), so a slow pass is followed at once by the next.
#pragma once

#include <chrono>
#include <functional>

namespace velmora {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;
    // The clock and the sleep are replaceable so tests need not wait.
    using Now = std::function<Clock::time_point()>;
    using SleepUntil = std::function<void(Clock::time_point)>;

    explicit Ticker(Clock::duration period);
    Ticker(Clock::duration period, Now now, SleepUntil sleepUntil);

    // Blocks until the next tick: at once when one is pending. Ticks that
    // fell beyond the pending one are dropped.
    void wait();

private:
    Clock::duration period_;
    Now now_;
    SleepUntil sleepUntil_;
    Clock::time_point next_;
};

}  // namespace velmora
