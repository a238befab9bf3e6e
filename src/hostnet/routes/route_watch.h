// The kernel's notices about links and IPv4 routes, for a poll loop.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::hostnet {

// A netlink socket subscribed to link and IPv4 route changes in this
// network namespace. The notices are not read one by one: any of them
// (or an overrun, when the kernel had to drop some) means "look again".
class RouteWatch {
public:
    static Result<RouteWatch> open();

    // Readable when notices are pending.
    int fd() const { return fd_.get(); }
    // Reads every pending notice; true when there was at least one.
    bool drain();

private:
    explicit RouteWatch(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace velmora::hostnet
