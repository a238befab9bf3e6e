#include "proxy/runner.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "proxy/engine_task.h"
#include "proxy/free_ports.h"
#include "proxy/health_check.h"
#include "proxy/render.h"

namespace velmora::proxy {
namespace {

// The pause after every failed check, before the next configuration.
constexpr auto kPauseAfterFailedCheck = std::chrono::milliseconds(250);

// Writes the port into the first inbound and launches the rendering. A
// configuration without inbounds has no entry to serve and is not started
// (its health check fails).
void launchOn(EngineBatch& batch, const engine::EngineLibrary& engine, ProxyConfig& config, int port) {
    if (config.Config.Inbounds.empty()) return;
    config.Config.Inbounds.front().Port = std::to_string(port);
    batch.launch(engine, ByteDump(config.Config));
}

}  // namespace

std::string name(const ProxyServer& server) {
    return fmt::format("{} {}", server.Flag, server.Name);
}

void Connect(ProxyServer& server, const engine::EngineLibrary& engine) {
    server.stopChannel = std::make_shared<EngineBatch>();
    auto ports = getFindFreePorts(kTestPortFirst, kTestPortLast, static_cast<int>(server.Configs.size()));
    if (!ports) return;
    for (size_t i = 0; i < server.Configs.size(); ++i)
        launchOn(*server.stopChannel, engine, *server.Configs[i], ports.value()[i]);
}

void ConnectOne(ProxyServer& server, const engine::EngineLibrary& engine, size_t idx, int port) {
    server.stopChannel = std::make_shared<EngineBatch>();
    launchOn(*server.stopChannel, engine, *server.Configs.at(idx), port);
}

Status WaitUntilServing(const ProxyServer& server) {
    if (!server.stopChannel) return {};
    return server.stopChannel->waitStarted();
}

void Disconnect(ProxyServer& server) {
    if (!server.stopChannel) return;
    server.stopChannel->fire();
    server.stopChannel->waitClosed();
}

Result<WorkingConfig> FirstWorkingConfig(const ProxyServer& server) {
    for (size_t i = 0; i < server.Configs.size(); ++i) {
        if (HealthCheck(server.Configs[i]->Config)) return WorkingConfig{*server.Configs[i], i};
        std::this_thread::sleep_for(kPauseAfterFailedCheck);
    }
    return Error("non working proxy protocol");
}

}  // namespace velmora::proxy
