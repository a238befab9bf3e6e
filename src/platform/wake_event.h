// A level-triggered wake-up: an eventfd that becomes readable on `fire()`
// and stays readable (it is never drained), so every poll() loop watching
// it ends, present and future. For close and stop requests shared between
// threads.
#pragma once

#include <cstdint>

#include "platform/unique_fd.h"

namespace velmora {

class WakeEvent {
public:
    // Throws std::runtime_error when no eventfd can be made.
    WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Idempotent; safe from any thread.
    void fire() const;
    bool fired() const;
    // Blocks until fired.
    void wait() const;
    // Readable once fired, for poll()-based waits.
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// A count of events between threads: `add` from any thread makes `fd()`
// readable until `drain` takes the count back to zero. For "something
// changed, look again" wake-ups of one waiting thread.
class WakeCounter {
public:
    // Throws std::runtime_error when no eventfd can be made.
    WakeCounter();
    WakeCounter(const WakeCounter&) = delete;
    WakeCounter& operator=(const WakeCounter&) = delete;

    // Safe from any thread.
    void add() const;
    // The events counted since the last drain (0 when none); never blocks.
    uint64_t drain() const;
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace velmora
