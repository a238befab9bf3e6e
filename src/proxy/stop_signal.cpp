#include "proxy/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <stdexcept>

namespace velmora::proxy {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::runtime_error("cannot create a stop signal (eventfd)");
}

void StopSignal::fire() {
    // The counter only grows and is never read, so the fd stays readable.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::fired() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace velmora::proxy
