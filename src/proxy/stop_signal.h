// A one-shot stop signal shared by the engine tasks of one start: fired
// once, it stays fired and wakes every waiter, present and future.
#pragma once

#include "platform/unique_fd.h"

namespace velmora::proxy {

class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Idempotent; safe from any thread.
    void fire();
    bool fired() const;
    // Readable once fired (never drained), for poll()-based waits.
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace velmora::proxy
