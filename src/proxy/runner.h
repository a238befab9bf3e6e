// The runner: runs a location's configurations in engine instances, finds
// the first that works, and serves the chosen one on the user's port.
//
// Order of use by `proxy start`: Connect (every configuration on a free
// test port), FirstWorkingConfig, Disconnect (waits until the test
// instances have released their ports), ConnectOne on the user's port,
// WaitUntilServing, and Disconnect on the way out.
#pragma once

#include <cstddef>
#include <string>

#include "engine/engine_library.h"
#include "platform/result.h"
#include "proxy/proxy_records.h"

namespace velmora::proxy {

// The range the test instances' ports are taken from.
inline constexpr int kTestPortFirst = 1080;
inline constexpr int kTestPortLast = 2080;

// The display label: the flag, a blank, and the name.
std::string name(const ProxyServer& server);

// A new batch: one free port from 1080-2080 per configuration written into
// its first inbound, and one engine task per configuration. When too few
// ports are free nothing is started. Does not wait for the engines.
void Connect(ProxyServer& server, const engine::EngineLibrary& engine);

// A new batch with the configuration at `idx` (must be valid) on `port`.
// Does not wait for the engine.
void ConnectOne(ProxyServer& server, const engine::EngineLibrary& engine, size_t idx, int port);

// Waits until every engine of the latest batch has started or failed to;
// the first failure. Ok when nothing was started.
Status WaitUntilServing(const ProxyServer& server);

// Fires the latest batch's stop signal and waits until its instances have
// closed. Does nothing for a location never started.
void Disconnect(ProxyServer& server);

struct WorkingConfig {
    ProxyConfig config;  // a copy of the chosen configuration
    size_t idx = 0;      // its position in Configs
};

// Health-checks the configurations in order, pausing 250 ms after each
// failed check; the first that works, or "non working proxy protocol".
Result<WorkingConfig> FirstWorkingConfig(const ProxyServer& server);

}  // namespace velmora::proxy
