/*
 * Wraps libnl calls so that callers get an owning pointer or an error with text. Sockets,
 * addresses, links and caches are released by their owners, on the early error returns too.
 */
#include "hostnet/routes/netlink.h"

#include <netlink/errno.h>
#include <netlink/netlink.h>

#include <arpa/inet.h>

namespace velmora::hostnet::nl {

std::string errorText(int code) { return nl_geterror(code < 0 ? -code : code); }

Result<Socket> connectRoute() {
    Socket sock(nl_socket_alloc());
    if (!sock) return Error("netlink: out of memory");
    if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
        return Error("netlink connect: " + errorText(err));
    }
    return sock;
}

// Without a slash the whole text is the host and the prefix is the full length, 32 or 128.
Result<Addr> parseAddress(const std::string& text, int family) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    const int maxLen = family == AF_INET ? 32 : 128;
    int prefix = maxLen;
    if (slash != std::string::npos) {
        const std::string len = text.substr(slash + 1);
        // Checked before stoi, which would throw on an empty text or a huge number: "24" gives 24,
        // while "", "+8" and "1000" give -1 and fail the range check below.
        const bool digits = !len.empty() && len.size() <= 3 &&
                            len.find_first_not_of("0123456789") == std::string::npos;
        prefix = digits ? std::stoi(len) : -1;
    }
    unsigned char bytes[16] = {};
    // inet_pton, not nl_addr_parse: libnl also takes words such as "default".
    if (prefix < 0 || prefix > maxLen || inet_pton(family, host.c_str(), bytes) != 1) {
        return Error("invalid address \"" + text + "\"");
    }
    Addr addr(nl_addr_build(family, bytes, family == AF_INET ? 4 : 16));
    if (!addr) return Error("netlink: out of memory");
    nl_addr_set_prefixlen(addr.get(), prefix);
    return addr;
}

Result<Link> findLink(nl_sock* sock, const std::string& name) {
    rtnl_link* raw = nullptr;
    // Index 0 makes the kernel look the link up by name. The reference it hands back is the
    // caller's to release, hence the owner around it.
    if (int err = rtnl_link_get_kernel(sock, 0, name.c_str(), &raw); err < 0) {
        return Error("link " + name + " not found: " + errorText(err));
    }
    return Link(raw);
}

Result<Cache> routeCache(nl_sock* sock, int family) {
    nl_cache* raw = nullptr;
    if (int err = rtnl_route_alloc_cache(sock, family, 0, &raw); err < 0) {
        return Error("reading routes: " + errorText(err));
    }
    return Cache(raw);
}

// Needs a non-null address, so callers test for a missing gateway first. A family other than IPv4
// or IPv6 gives an empty string, not an error.
std::string addressText(const nl_addr* addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    int family = nl_addr_get_family(addr);
    if ((family != AF_INET && family != AF_INET6) ||
        !inet_ntop(family, nl_addr_get_binary_addr(addr), buf, sizeof buf)) {
        return {};
    }
    return buf;
}

}  // namespace velmora::hostnet::nl
