// One WireGuard tunnel run in the foreground: from creating the TUN
// interface "utun" to tearing it down again.
#pragma once

#include <string>

#include "platform/result.h"
#include "platform/secret_text.h"
#include "vpn/tunnel_plan.h"

namespace velmora::vpn {

// The TUN interface the tunnel runs on (and the name of its UAPI socket).
inline constexpr const char* kInterfaceName = "utun";
// The TUN MTU at creation; the routes set the link MTU to 1280 after.
inline constexpr int kTunCreateMtu = 1420;

// The UAPI "set" text applied to the device: the service's commands as
// received (a line feed added when the last line lacks one), then
// "endpoint=<endpointV4>\n", which so belongs to the last peer section.
// It holds the private key: wiped when released.
SecretText uapiConfigText(const std::string& commands, const std::string& endpointV4);

// Runs our WireGuard device on "utun" (or on the TUN descriptor in
// WG_TUN_FD) with the plan's configuration, serves UAPI on
// /var/run/wireguard/utun.sock (or the socket in WG_UAPI_FD), installs the
// addresses and routes, and blocks until SIGINT, SIGTERM, SIGHUP or
// SIGQUIT, a UAPI listener failure or the device closing; then tears
// everything down and returns. The error of a set-up or teardown failure ends the run with
// status 1; the failures the device logger writes come back already
// reported.
Status runTunnel(const TunnelPlan& plan);

}  // namespace velmora::vpn
