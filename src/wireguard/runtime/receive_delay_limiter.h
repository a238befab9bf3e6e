// Keeps the UDP receive queue short without making it small. The socket
// buffer is large (7 MiB) so that bursts are never dropped by the kernel,
// but a large buffer that stays full is a standing queue: under bulk TCP
// it would add tens of milliseconds to every packet behind it, pings
// included. This is the CoDel rule (RFC 8289): when datagrams have waited
// longer than `target` for at least `interval`, drop one data datagram,
// then more often (interval / sqrt(drops)) until the wait falls below the
// target. TCP reads the drops as congestion and backs off.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace velmora::wg {

class ReceiveDelayLimiter {
public:
    using Duration = std::chrono::nanoseconds;
    using Time = std::chrono::nanoseconds;  // any monotonic origin

    explicit ReceiveDelayLimiter(Duration target = std::chrono::milliseconds(5),
                                 Duration interval = std::chrono::milliseconds(100))
        : target_(target), interval_(interval) {}

    // A datagram leaves the queue at `now` after waiting `sojourn`; true
    // when it is to be dropped.
    bool shouldDrop(Time now, Duration sojourn) {
        bool okToDrop = false;
        if (sojourn < target_) {
            firstAbove_ = Time::zero();
        } else if (firstAbove_ == Time::zero()) {
            firstAbove_ = now + interval_;
        } else if (now >= firstAbove_) {
            okToDrop = true;
        }
        if (dropping_) {
            if (!okToDrop) {
                dropping_ = false;
                return false;
            }
            if (now < dropNext_) return false;
            ++count_;
            dropNext_ = controlLaw(dropNext_);
            return true;
        }
        if (!okToDrop) return false;
        dropping_ = true;
        // Resume near the last drop rate when the previous episode was recent.
        const uint32_t delta = count_ - lastCount_;
        count_ = (delta > 1 && now - dropNext_ < 16 * interval_) ? delta : 1;
        lastCount_ = count_;
        dropNext_ = controlLaw(now);
        return true;
    }

private:
    Time controlLaw(Time t) const {
        return t + Duration(static_cast<int64_t>(double(interval_.count()) / std::sqrt(double(count_))));
    }

    Duration target_, interval_;
    Time firstAbove_{};
    Time dropNext_{};
    uint32_t count_ = 0, lastCount_ = 0;
    bool dropping_ = false;
};

}  // namespace velmora::wg
