#include "hostnet/routes/routes.h"

#include <net/if.h>  // before linux/if.h, which then leaves out what both define
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/route/nexthop.h>

#include <fmt/format.h>

#include "platform/logger.h"
#include "platform/read_all.h"
#include "hostnet/routes/default_gateway.h"
#include "hostnet/routes/netlink.h"

namespace velmora::hostnet {
namespace {

// Every destination the tunnel takes: the default routes, and the
// half-default routes that win over a host default route of any metric.
constexpr const char* kTunnelDestinationsV4[] = {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"};
constexpr const char* kTunnelDestinationsV6[] = {"::/0", "::/1", "8000::/1"};

// IPv6 is off on the whole machine: the kernel was started without it, or
// it is disabled on every interface and on new ones. There is then no IPv6
// traffic to carry, and no IPv6 address or route could be set.
bool ipv6Off() {
    const std::string conf = "/proc/sys/net/ipv6/conf/";
    if (!readSmallFile(conf + "default/disable_ipv6", 16)) return true;
    for (const char* which : {"all", "default"}) {
        auto value = readSmallFile(conf + which + "/disable_ipv6", 16);
        if (!value || value->rfind("1", 0) != 0) return false;
    }
    return true;
}

bool isNotFound(int code) { return code == -NLE_OBJ_NOTFOUND || code == -NLE_NODEV; }

// The route as a libnl object: main table, unicast, universe scope, our
// protocol number.
Result<nl::Route> buildRoute(const RouteSpec& desired) {
    auto dst = nl::parseAddress(desired.destination, desired.family);
    if (!dst) return dst.error();
    nl::Route route(rtnl_route_alloc());
    if (!route) return Error("netlink: out of memory");
    rtnl_route_set_family(route.get(), static_cast<uint8_t>(desired.family));
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_set_protocol(route.get(), kRouteProtocol);
    rtnl_route_set_priority(route.get(), desired.priority);
    rtnl_route_set_dst(route.get(), dst.value().get());
    // Neither gateway nor interface (a delete by destination): no next hop
    // and no scope, so the kernel matches whatever way the route takes, a
    // device route's link scope too.
    if (desired.gateway.empty() && desired.interfaceIndex == 0) {
        rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);
        return route;
    }
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (!nh) return Error("netlink: out of memory");
    if (desired.gateway.empty()) {
        // A device route: whatever is at the other end of the link.
        rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
    } else {
        auto gateway = nl::parseAddress(desired.gateway, desired.family);
        if (!gateway) {
            rtnl_route_nh_free(nh);
            return gateway.error();
        }
        rtnl_route_nh_set_gateway(nh, gateway.value().get());
    }
    if (desired.interfaceIndex != 0) rtnl_route_nh_set_ifindex(nh, desired.interfaceIndex);
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns the next hop now
    return route;
}

enum class Op { Add, Delete };

// 0 or a libnl error code. An add is exclusive: it fails when the route
// exists. A delete carries our protocol number, so the kernel matches only
// our own route, never an administrator's route to the same destination.
int changeRoute(nl_sock* sock, Op op, const RouteSpec& desired, std::string& why) {
    auto route = buildRoute(desired);
    if (!route) {
        why = route.message();
        return -NLE_INVAL;
    }
    int err = op == Op::Add ? rtnl_route_add(sock, route.value().get(), NLM_F_EXCL)
                            : rtnl_route_delete(sock, route.value().get(), 0);
    if (err < 0) why = nl::errorText(err);
    return err;
}

// 0 or a libnl error code.
int changeAddress(nl_sock* sock, Op op, const AddressSpec& desired, std::string& why) {
    auto local = nl::parseAddress(desired.local, desired.family);
    if (!local) {
        why = local.message();
        return -NLE_INVAL;
    }
    nl::RtAddr addr(rtnl_addr_alloc());
    if (!addr) {
        why = "netlink: out of memory";
        return -NLE_NOMEM;
    }
    rtnl_addr_set_ifindex(addr.get(), desired.interfaceIndex);
    rtnl_addr_set_local(addr.get(), local.value().get());
    rtnl_addr_set_prefixlen(addr.get(), nl_addr_get_prefixlen(local.value().get()));
    // No duplicate address detection on the point-to-point tunnel: the
    // address is usable at once instead of staying tentative.
    if (desired.family == AF_INET6) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
    int err = op == Op::Add ? rtnl_addr_add(sock, addr.get(), NLM_F_EXCL) : rtnl_addr_delete(sock, addr.get(), 0);
    if (err < 0) why = nl::errorText(err);
    return err;
}

int changeLink(nl_sock* sock, rtnl_link* link, int mtu, bool up, std::string& why) {
    nl::Link change(rtnl_link_alloc());
    if (!change) {
        why = "netlink: out of memory";
        return -NLE_NOMEM;
    }
    if (mtu > 0) rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
    if (up) rtnl_link_set_flags(change.get(), IFF_UP);
    int err = rtnl_link_change(sock, link, change.get(), 0);
    if (err < 0) why = nl::errorText(err);
    return err;
}

// Sets the host route to the server the default route's way: over its
// gateway, or over its interface when it has none. A host route of ours
// left by a killed run is replaced; one of the administrator's is left
// alone and reported.
void installHostRoute(nl_sock* sock, const std::string& serverIP, const DefaultRoute& way, RouteSetup& setup) {
    // A gateway route leaves the interface to the kernel, as before.
    RouteSpec desired{AF_INET, serverIP + "/32", way.gateway, way.gateway.empty() ? way.interfaceIndex : 0, 0};
    auto server = nl::parseAddress(desired.destination, AF_INET);
    auto cache = nl::routeCache(sock, AF_INET);
    if (server && cache) {
        for (nl_object* o = nl_cache_get_first(cache.value().get()); o; o = nl_cache_get_next(o)) {
            auto* route = reinterpret_cast<rtnl_route*>(o);
            nl_addr* dst = rtnl_route_get_dst(route);
            if (rtnl_route_get_table(route) != RT_TABLE_MAIN || !dst || nl_addr_get_prefixlen(dst) != 32 ||
                nl_addr_cmp_prefix(dst, server.value().get()) != 0) {
                continue;
            }
            if (rtnl_route_get_protocol(route) != kRouteProtocol) {
                setup.notes.push_back(fmt::format(
                    "A host route to {} that this program did not add exists already; left as it is", serverIP));
                return;
            }
            if (int err = rtnl_route_delete(sock, route, 0); err == 0) {
                setup.notes.push_back(fmt::format("Replaced the host route to {} left by an earlier run", serverIP));
            }
        }
    }
    std::string why;
    int err = changeRoute(sock, Op::Add, desired, why);
    if (err == 0) {
        setup.hostRoute = desired;
    } else if (err != -NLE_EXIST) {
        setup.notInstalled.push_back(fmt::format("host route {}: {}", desired.text(), why));
    }
}

}  // namespace

std::string RouteSpec::text() const {
    std::string out = destination;
    if (!gateway.empty()) {
        out += " via " + gateway;
    } else {
        char name[IF_NAMESIZE] = "";
        out += " dev " + std::string(::if_indextoname(static_cast<unsigned>(interfaceIndex), name)
                                         ? name
                                         : std::to_string(interfaceIndex).c_str());
    }
    if (priority != 0) out += fmt::format(" metric {}", priority);
    return out;
}

RouteSetup setWGRoutesV4(const std::string& clientIP, const std::string& clientIPv6, const std::string& serverIP,
                         const std::string& interfaceName) {
    RouteSetup setup;
    setup.serverIP = serverIP;
    const std::string localV4 = clientIP + "/16";
    const std::string localV6 = clientIPv6 + "/64";

    auto gateway = findDefaultRoute(interfaceName);
    if (!gateway) {
        setup.gatewayError = gateway.error();
        setup.notInstalled.push_back(fmt::format(
            "addresses, MTU, link state and routes of {} (no default gateway: {})", interfaceName, gateway.message()));
        return setup;
    }
    auto sock = nl::connectRoute();
    if (!sock) {
        setup.notInstalled.push_back(fmt::format("addresses, MTU, link state and routes of {} ({})", interfaceName,
                                                 sock.message()));
        return setup;
    }
    nl_sock* s = sock.value().get();

    const bool withIPv6 = !ipv6Off();
    if (!withIPv6) setup.notes.push_back("IPv6 is off on this machine: the tunnel carries IPv4 only");

    auto link = nl::findLink(s, interfaceName);
    const int index = link ? rtnl_link_get_ifindex(link.value().get()) : 0;
    if (!link) {
        setup.notInstalled.push_back(fmt::format("addresses, MTU, link state and tunnel routes ({})", link.message()));
    } else {
        for (const AddressSpec& addr : {AddressSpec{AF_INET, localV4, index}, AddressSpec{AF_INET6, localV6, index}}) {
            if (addr.family == AF_INET6 && !withIPv6) continue;
            std::string why;
            int err = changeAddress(s, Op::Add, addr, why);
            if (err == 0) {
                setup.addresses.push_back(addr);
            } else if (err != -NLE_EXIST) {
                setup.notInstalled.push_back(fmt::format("address {}: {}", addr.local, why));
            }
        }
        std::string why;
        if (changeLink(s, link.value().get(), kTunnelMtu, false, why) < 0) {
            setup.notInstalled.push_back(fmt::format("MTU {}: {}", kTunnelMtu, why));
        }
        if (changeLink(s, link.value().get(), 0, true, why) < 0) {
            setup.notInstalled.push_back(fmt::format("link {} up: {}", interfaceName, why));
        } else {
            setup.linkUp = true;
        }
    }

    installHostRoute(s, serverIP, gateway.value(), setup);

    if (link) {
        auto addTunnelRoute = [&](int family, const char* destination, const char* via) {
            RouteSpec desired{family, destination, via, index, kTunnelMetric};
            std::string why;
            int err = changeRoute(s, Op::Add, desired, why);
            if (err == 0) {
                setup.tunnelRoutes.push_back(desired);
            } else if (err != -NLE_EXIST) {
                setup.notInstalled.push_back(fmt::format("route {}: {}", desired.text(), why));
            }
        };
        for (const char* dst : kTunnelDestinationsV4) addTunnelRoute(AF_INET, dst, kTunnelGatewayV4);
        if (withIPv6) {
            for (const char* dst : kTunnelDestinationsV6) addTunnelRoute(AF_INET6, dst, kTunnelGatewayV6);
        }
    }
    return setup;
}

Status removeInstalledRoutes(const RouteSetup& setup) {
    auto sock = nl::connectRoute();
    if (!sock) return sock.error();
    nl_sock* s = sock.value().get();
    // Tunnel routes and addresses vanish with a created interface; with an
    // adopted one they outlive the process and go here.
    std::string why;
    for (const RouteSpec& desired : setup.tunnelRoutes) {
        if (int err = changeRoute(s, Op::Delete, desired, why); err < 0 && !isNotFound(err)) {
            log::println("Failed to remove route", desired.text() + ":", why);
        }
    }
    for (const AddressSpec& addr : setup.addresses) changeAddress(s, Op::Delete, addr, why);
    if (setup.hostRoute) {
        // By destination and our protocol number alone: the route may have
        // moved with the default route since. One that went with its link
        // is already where teardown wants it.
        const RouteSpec ours{AF_INET, setup.hostRoute->destination, "", 0, setup.hostRoute->priority};
        if (int err = changeRoute(s, Op::Delete, ours, why); err < 0 && !isNotFound(err)) return Error(why);
    }
    return {};
}

HostRouteFollow followDefaultRoute(RouteSetup& setup, const std::string& tunnelInterface) {
    HostRouteFollow out;
    auto way = findDefaultRoute(tunnelInterface);
    if (!way) {
        out.change = HostRouteFollow::Change::NoDefaultRoute;
        out.why = way.message();
        return out;
    }
    out.gateway = way.value().gateway;
    auto sock = nl::connectRoute();
    if (!sock) {
        out.change = HostRouteFollow::Change::Failed;
        out.why = sock.message();
        return out;
    }
    nl_sock* s = sock.value().get();
    rtnl_link* link = nullptr;
    if (way.value().interfaceIndex != 0 && rtnl_link_get_kernel(s, way.value().interfaceIndex, nullptr, &link) == 0) {
        if (const char* name = rtnl_link_get_name(link)) out.interfaceName = name;
        rtnl_link_put(link);
    }

    // Our host route as the kernel has it now, if it still does.
    const std::string destination = setup.serverIP + "/32";
    auto server = nl::parseAddress(destination, AF_INET);
    auto cache = nl::routeCache(s, AF_INET);
    if (!server || !cache) {
        out.change = HostRouteFollow::Change::Failed;
        out.why = server ? cache.message() : server.message();
        return out;
    }
    bool present = false;
    for (nl_object* o = nl_cache_get_first(cache.value().get()); o; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        nl_addr* dst = rtnl_route_get_dst(route);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_protocol(route) != kRouteProtocol ||
            !dst || nl_addr_get_prefixlen(dst) != 32 || nl_addr_cmp_prefix(dst, server.value().get()) != 0 ||
            rtnl_route_get_nnexthops(route) < 1) {
            continue;
        }
        present = true;
        rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
        nl_addr* gateway = rtnl_route_nh_get_gateway(nh);
        const std::string via = gateway ? nl::addressText(gateway) : std::string();
        if (via == way.value().gateway &&
            (way.value().interfaceIndex == 0 || rtnl_route_nh_get_ifindex(nh) == way.value().interfaceIndex)) {
            return out;  // already the way the default route goes
        }
    }

    std::string why;
    if (present) {
        const RouteSpec old{AF_INET, destination, "", 0, 0};
        if (int err = changeRoute(s, Op::Delete, old, why); err < 0 && !isNotFound(err)) {
            out.change = HostRouteFollow::Change::Failed;
            out.why = why;
            return out;
        }
    }
    // A gateway route names its interface here, so that a move between two
    // links to the same gateway address is followed too.
    const RouteSpec desired{AF_INET, destination, way.value().gateway, way.value().interfaceIndex, 0};
    if (changeRoute(s, Op::Add, desired, why) < 0) {
        out.change = HostRouteFollow::Change::Failed;
        out.why = why;
        return out;
    }
    setup.hostRoute = desired;
    out.change = HostRouteFollow::Change::Moved;
    return out;
}

Status removeWGRoutesV4(const RouteSetup& setup) {
    if (Status st = removeInstalledRoutes(setup); !st) return st.error().wrap("Failed to remove route: ");
    return {};
}

}  // namespace velmora::hostnet
