// The tunnel interface's addresses, MTU and up state, and the routes that
// send all traffic into the tunnel except the encrypted traffic to the
// server, which keeps going over the old default gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::hostnet {

// The routing-protocol number (rtm_protocol) on every route this program
// adds, so that it can always tell its own routes from the administrator's.
// The kernel passes values above RTPROT_STATIC through untouched; 118 ('v')
// is not used by any routing daemon listed in iproute2's rt_protos.
inline constexpr uint8_t kRouteProtocol = 118;

// Gateways inside the tunnel (the server's side of the tunnel networks).
inline constexpr const char* kTunnelGatewayV4 = "10.14.0.1";
inline constexpr const char* kTunnelGatewayV6 = "fd00:0:0:1::1";
// IPv6's minimum MTU: whatever path the encrypted packets take, the
// tunnelled packets always fit.
inline constexpr int kTunnelMtu = 1280;
// The tunnel's default routes win over a host default route of metric 2
// and above; the half-default routes win whatever the host's metric.
inline constexpr uint32_t kTunnelMetric = 1;

// One route in the main table, as added (and later deleted) by this program.
struct RouteSpec {
    int family = 0;            // AF_INET or AF_INET6
    std::string destination;   // "0.0.0.0/0", "1.2.3.4/32", "::/1"
    std::string gateway;       // "10.14.0.1"; empty for a device route
    int interfaceIndex = 0;    // 0: the kernel picks the interface
    uint32_t priority = 0;     // the metric
    std::string text() const;  // "0.0.0.0/0 via 10.14.0.1 metric 1", "198.51.100.10/32 dev ppp0"
};

// An address put on an interface by this program.
struct AddressSpec {
    int family = 0;
    std::string local;  // with prefix length, "10.14.3.7/16"
    int interfaceIndex = 0;
};

// What one set-up did: kept by the tunnel run for its teardown.
struct RouteSetup {
    std::string serverIP;
    // The default-gateway lookup's error: nothing was configured.
    std::optional<Error> gatewayError;
    // "what: why" for every address, link setting or route that is not in
    // place, so the user is never told that traffic is tunnelled when it is not.
    std::vector<std::string> notInstalled;
    // Things worth a log line that are not failures (a stale route of ours
    // replaced, an administrator's host route left alone).
    std::vector<std::string> notes;
    // Added by this run, to be removed by its teardown.
    std::optional<RouteSpec> hostRoute;
    std::vector<RouteSpec> tunnelRoutes;
    std::vector<AddressSpec> addresses;
    // The interface was set up by this set-up.
    bool linkUp = false;

    bool complete() const { return notInstalled.empty(); }
};

// Puts clientIP/16 and clientIPv6/64 on `interfaceName`, sets its MTU to
// 1280 and brings it up, adds the host route serverIP/32 the old default
// route's way (its gateway, or its interface for a device route), and the
// IPv4 and IPv6 default and half-default routes through the tunnel with
// metric 1. Without a default route nothing is
// touched. Otherwise every step is tried whatever the ones before gave,
// except that an address is never added to a missing link.
RouteSetup setWGRoutesV4(const std::string& clientIP, const std::string& clientIPv6, const std::string& serverIP,
                         const std::string& interfaceName);

// Removes every route and address `setup` added. Routes that vanished
// with their interface (the tunnel's, or the uplink the host route used)
// count as removed. The error is that of removing the host route to the
// server.
Status removeInstalledRoutes(const RouteSetup& setup);

// What followDefaultRoute did.
struct HostRouteFollow {
    enum class Change {
        Unchanged,       // the host route already goes the default route's way
        Moved,           // put onto the default route (it had changed, or come back)
        NoDefaultRoute,  // none to follow: left as it is
        Failed,          // `why` says why
    };
    Change change = Change::Unchanged;
    std::string gateway;        // of the default route followed; empty for a device route
    std::string interfaceName;  // its interface, when known
    std::string why;
};

// Puts the host route to setup.serverIP onto the host's current default
// route (not one of ours, not through `tunnelInterface`, not on a link
// without carrier): when that route changed gateway or interface, or came
// back, the host route of ours is replaced and setup.hostRoute follows.
// Call it only for a setup that owns the host route.
HostRouteFollow followDefaultRoute(RouteSetup& setup, const std::string& tunnelInterface);

// Same, with the error worded for the user: "Failed to remove route: %s"
// (the run then ends with status 1).
Status removeWGRoutesV4(const RouteSetup& setup);

}  // namespace velmora::hostnet
