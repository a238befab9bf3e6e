/*
 * Tells a poll loop that links or IPv4 routes changed, without saying how. open() binds a netlink
 * socket to the two notice groups; drain() empties it and reports whether anything came.
 */
#include "hostnet/routes/route_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace velmora::hostnet {

Result<RouteWatch> RouteWatch::open() {
    // drain() relies on SOCK_NONBLOCK: its loop ends when recv finds nothing, where a blocking
    // socket would hang.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return sysError("netlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysError("netlink bind");
    return RouteWatch(std::move(fd));
}

bool RouteWatch::drain() {
    bool any = false;
    char buf[16384];
    for (;;) {
        // A notice longer than buf is cut short, which loses nothing as the contents go unread.
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: notices were lost, which is news as well.
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        return any;  // EAGAIN: nothing more pending
    }
}

}  // namespace velmora::hostnet
