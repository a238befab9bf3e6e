// The `status` command: whether a tunnel runs and how.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "account/command_context.h"
#include "account/config.h"
#include "platform/result.h"
#include "platform/secret_text.h"
#include "vpn/tunnel_state.h"
#include "vpn/uapi_figures.h"

namespace velmora::vpn {

// `status`: the running tunnel's location, endpoint, start, latest
// handshake, bytes received and sent, and DNS servers, on standard output.
// "No tunnel is running" and exit status 1 when there is none (and a line
// about a kill switch a run left in place); an error
// naming the privilege it needs when the tunnel's UAPI socket refuses this
// process.
Status showStatus(const CommandContext& c, config& cfg);

// The same, with the state file, the UAPI query and the clock given.
struct StatusSources {
    std::string statePath = kTunnelStatePath;
    std::function<Result<SecretText>(const std::string& socketPath, bool* denied)> queryUapi;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // With no tunnel running: whether a kill switch was left in place
    // (not asked when empty).
    std::function<bool()> killSwitchLeft;
};
Status printStatus(const StatusSources& sources, std::FILE* out);

// The lines `status` prints for a running tunnel; `figures` is the live
// part, or why it is not available.
std::string describeTunnel(const TunnelState& state, const Result<TunnelFigures>& figures,
                           std::chrono::system_clock::time_point now);

}  // namespace velmora::vpn
