/*
 * Finds the way IPv4 traffic leaves the host outside the tunnel. findDefaultRoute() makes one pass
 * over a dump of the kernel's routes, drops the unfit ones and keeps the lowest metric;
 * getDefaultGateway() narrows that answer to a route with a gateway.
 */
#include "hostnet/routes/default_gateway.h"

#include <linux/rtnetlink.h>

#include <cstdint>
#include <optional>

#include "hostnet/routes/netlink.h"
#include "hostnet/routes/routes.h"

namespace velmora::hostnet {

Result<std::string> getDefaultGateway(const std::string& tunnelInterface) {
    auto route = findDefaultRoute(tunnelInterface);
    if (!route) return route.error();
    // When a device route has the lowest metric this is an error; a gateway route with a higher
    // metric is not tried instead.
    if (route.value().gateway.empty()) return Error("the IPv4 default route has no gateway");
    return route.value().gateway;
}

Result<DefaultRoute> findDefaultRoute(const std::string& tunnelInterface) {
    auto sock = nl::connectRoute();
    if (!sock) return sock.error();
    // Stays 0 when no name is given or the link is not found; no route is then skipped for its
    // interface.
    int tunnelIndex = 0;
    if (!tunnelInterface.empty()) {
        if (auto link = nl::findLink(sock.value().get(), tunnelInterface)) {
            tunnelIndex = rtnl_link_get_ifindex(link.value().get());
        }
    }
    auto cache = nl::routeCache(sock.value().get(), AF_INET);
    if (!cache) return cache.error();

    std::optional<uint32_t> bestMetric;
    DefaultRoute best;
    for (nl_object* o = nl_cache_get_first(cache.value().get()); o; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        nl_addr* dst = rtnl_route_get_dst(route);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST ||
            (dst && nl_addr_get_prefixlen(dst) != 0) || rtnl_route_get_protocol(route) == kRouteProtocol ||
            rtnl_route_get_nnexthops(route) < 1) {
            continue;
        }
        // Of a multipath route, just the first next hop is judged.
        rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
        nl_addr* gateway = rtnl_route_nh_get_gateway(nh);
        const int ifindex = rtnl_route_nh_get_ifindex(nh);
        // A device route needs its interface; one with a gateway may leave
        // the interface to the kernel.
        if ((!gateway && ifindex == 0) || (tunnelIndex != 0 && ifindex == tunnelIndex)) continue;
        // A link without carrier keeps its routes, marked: they lead nowhere.
        if (rtnl_route_nh_get_flags(nh) & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) continue;
        const uint32_t metric = rtnl_route_get_priority(route);
        // Strictly lower wins, so among metrics 600, 100, 100 the second route is kept.
        if (!bestMetric || metric < *bestMetric) {
            bestMetric = metric;
            best = DefaultRoute{gateway ? nl::addressText(gateway) : std::string(), ifindex};
        }
    }
    if (!bestMetric) return Error("no IPv4 default route");
    return best;
}

}  // namespace velmora::hostnet
