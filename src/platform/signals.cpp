/*
 * Carries signals from the handler to ordinary code through one non-blocking pipe per queue. A
 * queue's constructor publishes its write end in a slot, onSignal writes the signal number there
 * as one byte, and tryReceive or wait reads it back. The slot's pending flag keeps the pipe to one
 * unread byte.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <stdexcept>

namespace velmora {
namespace {

// The handler may only touch lock-free atomics and write(2); the slots
// below are the state the whole process shares with it.
constexpr int kSlots = 64;
struct Slot {
    std::atomic<int> writeFd{-1};
    std::atomic<bool> pending{false};
};
std::array<Slot, kSlots> gSlots;
std::atomic<int> gRegistered{0};
std::mutex gRegisterMutex;  // serialises slot allocation (not used by the handler)

void onSignal(int sig) {
    int savedErrno = errno;
    if (gRegistered.load() == 0) {
        // Nobody listens: behave as if no handler were installed.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        errno = savedErrno;
        return;
    }
    for (auto& slot : gSlots) {
        int fd = slot.writeFd.load();
        if (fd < 0) continue;
        bool expected = false;
        // Only the change from false to true writes, so a second signal before the read is
        // dropped.
        if (slot.pending.compare_exchange_strong(expected, true)) {
            unsigned char b = static_cast<unsigned char>(sig);
            [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
        }
    }
    errno = savedErrno;
}

}  // namespace

void installSignalFanout() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    // Started under nohup: the hang-up is meant not to end the run.
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

SignalQueue::SignalQueue() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create signal queue pipe");
    // Owned from here on, so a throw below closes both ends.
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    std::lock_guard lock(gRegisterMutex);
    for (int i = 0; i < kSlots; ++i) {
        if (gSlots[i].writeFd.load() < 0) {
            // The flag is reset before the descriptor is published, since the handler may run as
            // soon as it sees one.
            gSlots[i].pending.store(false);
            gSlots[i].writeFd.store(write_.get());
            slot_ = i;
            gRegistered.fetch_add(1);
            return;
        }
    }
    throw std::runtime_error("too many signal queues");
}

SignalQueue::~SignalQueue() {
    std::lock_guard lock(gRegisterMutex);
    // Withdrawn here because the members close the pipe only after this body ends.
    gSlots[slot_].writeFd.store(-1);
    gRegistered.fetch_sub(1);
}

std::optional<int> SignalQueue::tryReceive() {
    unsigned char b;
    if (::read(read_.get(), &b, 1) == 1) {
        // Cleared after the read, which makes room for the next signal.
        gSlots[slot_].pending.store(false);
        return static_cast<int>(b);
    }
    return std::nullopt;
}

std::optional<int> SignalQueue::wait(std::optional<std::chrono::milliseconds> timeout) {
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        // Checked again after every poll(), so its result, an interruption included, needs no
        // handling.
        if (auto s = tryReceive()) return s;
        int ms = -1;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            ms = static_cast<int>(left.count());
        }
        pollfd p{read_.get(), POLLIN, 0};
        ::poll(&p, 1, ms);
    }
}

}  // namespace velmora
