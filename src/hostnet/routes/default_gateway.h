// The host's current IPv4 default gateway, read from the kernel's main
// routing table.
#pragma once

#include <string>

#include "platform/result.h"

namespace velmora::hostnet {

// The gateway of the host's IPv4 default route with the lowest metric, as
// dotted text. Default routes through `tunnelInterface` and routes carrying
// this program's routing-protocol number are skipped: they are the tunnel's
// own, never the way to the VPN server. An error when there is none, also
// when the best default route is a device route with no gateway.
Result<std::string> getDefaultGateway(const std::string& tunnelInterface = "");

// The host's IPv4 default route with the lowest metric, skipped as above,
// with the interface it leaves by: one with a gateway, or a device route
// with none (`default dev ppp0`: point-to-point links, LTE modems), whose
// next hop is whatever sits at the other end of the interface. A route of
// neither kind is skipped.
struct DefaultRoute {
    std::string gateway;     // dotted; empty for a device route
    int interfaceIndex = 0;  // 0 when the route names none (a gateway route only)
};
Result<DefaultRoute> findDefaultRoute(const std::string& tunnelInterface = "");

}  // namespace velmora::hostnet
