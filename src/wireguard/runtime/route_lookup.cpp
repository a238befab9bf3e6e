/*
 * Asks the kernel for a route with one netlink request and picks the output interface out of the
 * reply. The request grows in a zeroed stack buffer: fixed header first, then attributes appended
 * by addAttribute, which uses the header's own length field as its cursor. Each call opens its own
 * socket, so no state is kept between calls. Every failure ends in the same empty result.
 */
#include "wireguard/runtime/route_lookup.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/poll_retry.h"
#include "platform/unique_fd.h"

namespace velmora::wg {
namespace {

// `room` is the size of the whole buffer, not what is left of it. An attribute that would not fit
// is left out silently. For IPv4 with a mark, nlmsg_len goes 28, 36, 44.
void addAttribute(nlmsghdr& h, size_t room, unsigned short type, const void* data, size_t size) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&h) + NLMSG_ALIGN(h.nlmsg_len));
    if (NLMSG_ALIGN(h.nlmsg_len) + RTA_SPACE(size) > room) return;
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(h.nlmsg_len) + RTA_SPACE(size));
}

}  // namespace

std::optional<uint32_t> routedInterface(const sockaddr_storage& destination, uint32_t mark) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return std::nullopt;
    alignas(nlmsghdr) char request[256] = {};
    auto& h = *reinterpret_cast<nlmsghdr*>(request);
    h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    h.nlmsg_type = RTM_GETROUTE;
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = 1;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(&h));
    rt->rtm_family = static_cast<unsigned char>(destination.ss_family);
    if (destination.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&destination);
        // Prefix length in bits: the full address, so a single host is looked up.
        rt->rtm_dst_len = 32;
        addAttribute(h, sizeof request, RTA_DST, &sin->sin_addr, 4);
    } else if (destination.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&destination);
        rt->rtm_dst_len = 128;
        addAttribute(h, sizeof request, RTA_DST, &sin6->sin6_addr, 16);
        // A link-local address is ambiguous without its interface, which the scope id names.
        if (sin6->sin6_scope_id != 0) addAttribute(h, sizeof request, RTA_OIF, &sin6->sin6_scope_id, 4);
    } else {
        return std::nullopt;
    }
    if (mark != 0) addAttribute(h, sizeof request, RTA_MARK, &mark, 4);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), request, h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    // The kernel answers at once; the wait only guards against a reply
    // that never comes.
    pollfd p{fd.get(), POLLIN, 0};
    if (pollRetry(&p, 1, 1000) <= 0) return std::nullopt;
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n <= 0) return std::nullopt;
    size_t left = static_cast<size_t>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
        // A refusal arrives as NLMSG_ERROR, so it is skipped here and the function ends with no
        // result.
        if (r->nlmsg_type != RTM_NEWROUTE || r->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        size_t attrs = RTM_PAYLOAD(r);
        for (auto* a = RTM_RTA(static_cast<rtmsg*>(NLMSG_DATA(r))); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
                uint32_t index;
                std::memcpy(&index, RTA_DATA(a), 4);
                return index;
            }
        }
    }
    return std::nullopt;
}

}  // namespace velmora::wg
