// The `vpn stop` command: ends the running tunnel from another terminal,
// and lifts a kill switch that a run left when it ended without its
// teardown.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "account/command_context.h"
#include "account/config.h"
#include "platform/result.h"
#include "vpn/tunnel_lock.h"
#include "vpn/tunnel_state.h"

namespace velmora::vpn {

// `vpn stop`: SIGINT to the run named by the state file, then a wait of up
// to 10 s for its teardown; then a kill switch left in place is lifted.
// One line on standard output for what it did; "No tunnel is running" and
// exit status 1 when there was neither.
Status stopTunnel(const CommandContext& c, config& cfg);

// The same, with the state file, the wait and the lifting given.
struct StopSources {
    std::string statePath = kTunnelStatePath;
    // The run lock: a block is lifted only while no run holds it.
    std::string lockPath = kTunnelLockPath;
    std::chrono::milliseconds patience{10000};
    // Removes a kill switch's table; true when there was one.
    std::function<Result<bool>()> liftKillSwitch;
};
Status stopTunnelWith(const StopSources& sources, std::FILE* out);

}  // namespace velmora::vpn
