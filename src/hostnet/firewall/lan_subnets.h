// The subnets this machine is directly connected to, for allow-lan.
#pragma once

#include <string>
#include <vector>

#include "hostnet/firewall/kill_switch_rules.h"
#include "platform/result.h"

namespace velmora::hostnet {

// The network of each address on an interface other than the loopback and
// `tunnelInterface` (IPv6 link-local ones left out: the rules let fe80::/10
// pass anyway), each once.
Result<std::vector<LanSubnet>> connectedSubnets(const std::string& tunnelInterface);

}  // namespace velmora::hostnet
