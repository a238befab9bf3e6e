// A level-triggered wake-up: an eventfd that becomes readable on `fire()`
// and stays readable, so every poll() loop watching it ends. Used for
// close requests and for the device's closed signal.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace velmora::wg {

class WakeEvent {
public:
    WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!fd_) throw std::runtime_error("eventfd failed");
    }
    void fire() const {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
    bool fired() const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    void wait() const {
        pollfd p{fd_.get(), POLLIN, 0};
        while (::poll(&p, 1, -1) != 1) {
        }
    }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace velmora::wg
