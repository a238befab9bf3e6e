// What the tunnel program needs from the `vpn start` that fetched it: the
// server, its resolved endpoint, the addresses and the UAPI configuration
// (which holds the private key). It crosses the exec in a sealed memory
// file, never on disk, and is read once.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/secret_text.h"
#include "platform/unique_fd.h"

namespace velmora::vpn {

// The environment variable that names the descriptor of the plan.
inline constexpr const char* kTunnelPlanFdVariable = "VELMORA_TUNNEL_PLAN_FD";

struct TunnelPlan {
    std::string serverName;  // as the service sent it
    std::string dns1;        // the server's name servers, as sent
    std::string dns2;
    std::string endpoint;    // "a.b.c.d:port", resolved
    std::string address;     // "a.b.c.d"
    std::string ipv4;        // the tunnel's addresses, as sent
    std::string ipv6;
    SecretText uapiConfig;   // the UAPI "set" text, endpoint line included
};

SecretText encodeTunnelPlan(const TunnelPlan& plan);
Result<TunnelPlan> decodeTunnelPlan(const SecretText& text);

// A sealed, close-on-exec memory file holding the encoded plan, positioned
// at its start.
Result<UniqueFd> writeTunnelPlan(const TunnelPlan& plan);

// Reads and decodes the plan in `fd` from its current position, then
// wipes the buffer it read into.
Result<TunnelPlan> readTunnelPlan(int fd);

}  // namespace velmora::vpn
