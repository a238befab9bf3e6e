#include "account/ticker.h"

#include <thread>
#include <utility>

namespace velmora {

Ticker::Ticker(Clock::duration period)
    : Ticker(period, [] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {}

Ticker::Ticker(Clock::duration period, Now now, SleepUntil sleepUntil)
    : period_(period), now_(std::move(now)), sleepUntil_(std::move(sleepUntil)), next_(now_() + period_) {}

void Ticker::wait() {
    Clock::time_point now = now_();
    if (now < next_) {
        sleepUntil_(next_);
        now = next_;
    }
    // Take the tick at next_; later grid points that already passed were
    // dropped while it was pending, so the next tick is the first one ahead.
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
}

}  // namespace velmora
