#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "platform/poll_retry.h"
#include "platform/sys_error.h"

namespace velmora {
namespace {

UniqueFd makeEventFd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::runtime_error(sysError("cannot create a wake-up event (eventfd)").message());
    return fd;
}

}  // namespace

WakeEvent::WakeEvent() : fd_(makeEventFd()) {}

void WakeEvent::fire() const {
    // The counter only grows and is never read, so the fd stays readable.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool WakeEvent::fired() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void WakeEvent::wait() const {
    pollfd p{fd_.get(), POLLIN, 0};
    while (pollRetry(&p, 1, -1) != 1) {
        // Only a lack of kernel memory fails poll on our own eventfd: try
        // again shortly rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

WakeCounter::WakeCounter() : fd_(makeEventFd()) {}

void WakeCounter::add() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

uint64_t WakeCounter::drain() const {
    uint64_t count = 0;
    // Non-blocking: EAGAIN when nothing was counted leaves it at 0.
    if (::read(fd_.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
    return count;
}

}  // namespace velmora
