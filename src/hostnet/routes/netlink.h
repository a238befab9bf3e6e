// RAII owners for the libnl-route objects the VPN mode uses, and the few
// netlink calls it makes, each giving an error value instead of a code.
#pragma once

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <memory>
#include <string>

#include "platform/result.h"

namespace velmora::hostnet::nl {

struct SocketFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct AddrPut {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct LinkPut {
    void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RtAddrPut {
    void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct RoutePut {
    void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};

using Socket = std::unique_ptr<nl_sock, SocketFree>;
using Addr = std::unique_ptr<nl_addr, AddrPut>;
using Link = std::unique_ptr<rtnl_link, LinkPut>;
using RtAddr = std::unique_ptr<rtnl_addr, RtAddrPut>;
using Route = std::unique_ptr<rtnl_route, RoutePut>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;

// libnl's text for one of its (negative) error codes.
std::string errorText(int code);

// A socket connected to NETLINK_ROUTE in the calling thread's network
// namespace.
Result<Socket> connectRoute();

// Parses "a.b.c.d", "a.b.c.d/len", an IPv6 text or "v6/len" of `family`
// (AF_INET or AF_INET6).
Result<Addr> parseAddress(const std::string& text, int family);

// The link named `name`, fresh from the kernel.
Result<Link> findLink(nl_sock* sock, const std::string& name);

// All routes of `family` in the kernel's tables.
Result<Cache> routeCache(nl_sock* sock, int family);

// The dotted or textual form of an address without prefix length.
std::string addressText(const nl_addr* addr);

}  // namespace velmora::hostnet::nl
