// The `vpn list` and `vpn start` command handlers.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "account/command_context.h"
#include "account/config.h"
#include "platform/result.h"
#include "vpn/vpn_server.h"

namespace velmora::vpn {

// `vpn list`: after the shared opening (token, access check), prints the
// server locations. Reports its own failures; the error (already
// reported) of a failed access check ends the process with status 1.
Status listVPNs(const CommandContext& c, config& cfg);

// `vpn start <country>`: after the shared opening, runs the tunnel to the
// first location named exactly as the positional arguments joined with
// blanks. Reports its own failures; the error of a failed access check
// or tunnel run ends the process with status 1.
Status connectVPN(const CommandContext& c, config& cfg);

// The green header, then each location's name on its own line, in order.
void printVPNCountryOptions(const std::vector<Vpnserver>& servers, std::FILE* out = stdout);

// The first server whose Name equals `country` byte for byte, or the error
// "country not found".
Result<Vpnserver> getVPNServerFromCountryName(const std::vector<Vpnserver>& vpnServers, const std::string& country);

}  // namespace velmora::vpn
