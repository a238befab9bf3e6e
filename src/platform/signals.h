// Process-wide fan-out of the signals that end a run (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) to every registered queue.
//
// `installSignalFanout()` runs once at start-up. It installs handlers with
// SA_ONSTACK, which a Go runtime loaded later (the proxy engine) requires
// of foreign handlers. While no queue is registered, a signal ends the
// process the default way; once one is, the signal is only delivered, so a
// closed terminal (SIGHUP) or SIGQUIT ends a run through its teardown as an
// interrupt does. SIGHUP left ignored by the starter (nohup) stays ignored.
// SIGPIPE is ignored: a reader of the output that went away makes writes
// fail, and never ends the process.
#pragma once

#include <chrono>
#include <optional>

#include "platform/unique_fd.h"

namespace velmora {

void installSignalFanout();

// A capacity-1 queue of deliveries of those signals. A signal that arrives
// while one is pending is dropped. Registered for its whole lifetime.
class SignalQueue {
public:
    SignalQueue();
    ~SignalQueue();
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

    // Readable when a signal is pending; for poll()-based loops.
    int fd() const { return read_.get(); }

    // Takes the pending signal, if any, without blocking.
    std::optional<int> tryReceive();

    // Waits for a signal; nullopt on timeout. No timeout waits forever.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    int slot_ = -1;
    UniqueFd read_;
    UniqueFd write_;
};

}  // namespace velmora
