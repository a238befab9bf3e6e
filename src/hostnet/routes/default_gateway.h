// The host's current IPv4 default gateway, read from the kernel's main
// routing table.
#pragma once

#include <string>

#include "platform/result.h"

namespace velmora::hostnet {

// The gateway of the host's IPv4 default route with the lowest metric, as
// dotted text. Default routes through `tunnelInterface` and routes carrying
// this program's routing-protocol number are skipped: they are the tunnel's
// own, never the way to the VPN server. An error when there is none.
Result<std::string> getDefaultGateway(const std::string& tunnelInterface = "");

// The same route with the interface it leaves by.
struct DefaultRoute {
    std::string gateway;     // dotted
    int interfaceIndex = 0;  // 0 when the route names none
};
Result<DefaultRoute> findDefaultRoute(const std::string& tunnelInterface = "");

}  // namespace velmora::hostnet
