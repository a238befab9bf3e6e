// `vpn start` in two programs: this one fetches what the tunnel needs
// (the service's API over HTTPS, names over DNS over TLS), then replaces
// itself with the tunnel program, which links none of that. The process,
// its pid, its terminal and its signals stay; the memory of the fetch
// (TLS, HTTP and their libraries) is left behind.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "vpn/tunnel_lock.h"
#include "vpn/tunnel_plan.h"
#include "vpn/tunnel_program.h"
#include "vpn/vpn_server.h"

namespace velmora::vpn {

// Puts back what a killed run left (only under `lock`, this run's tunnel
// lock; none when this process may not take it), resolves the server's
// endpoint and hands the tunnel, with the lock, over to the tunnel
// program, which runs it in this process until it stops. Returns at once,
// with no error, when the endpoint lookup fails (its message is printed
// already); otherwise it returns only when the tunnel program could not be
// started.
Status ConnectWireGuard(const std::string& commands, const std::string& ipv4, const std::string& ipv6,
                        const Vpnserver& vpnServer, const TunnelLock* lock);

// Replaces this process with `program`, the plan in a sealed memory file
// and the lock (when held) kept open, both named in the environment, the
// command line unchanged (so the process looks as it did). Returns only on
// failure.
Error execTunnelProgram(const std::string& program, const TunnelPlan& plan, const TunnelLock* lock);

}  // namespace velmora::vpn
