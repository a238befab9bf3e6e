#include "proxy/proxy_commands.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "account/access.h"
#include "engine/engine_library.h"
#include "platform/colors.h"
#include "platform/logger.h"
#include "platform/signals.h"
#include "proxy/catalogue.h"
#include "proxy/render.h"
#include "proxy/runner.h"

namespace velmora::proxy {
namespace {

// No readiness signal exists between launching the test instances and the
// first check; this pause gives them time to listen.
constexpr auto kSettlePause = std::chrono::milliseconds(500);

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Stops the location's latest engines on every way out of the command.
class DisconnectOnExit {
public:
    explicit DisconnectOnExit(ProxyServer& server) : server_(server) {}
    DisconnectOnExit(const DisconnectOnExit&) = delete;
    DisconnectOnExit& operator=(const DisconnectOnExit&) = delete;
    ~DisconnectOnExit() { Disconnect(server_); }

private:
    ProxyServer& server_;
};

}  // namespace

Status listProxies(const CommandContext& /*c*/, config& cfg) {
    if (auto session = openSession(cfg); !session || !session.value()) return session.status();
    auto servers = getProxyes(cfg.Token);
    if (!servers) {
        log::println("Error getting proxy list:", servers.message());
        return {};
    }
    printCountryOptions(servers.value());
    return {};
}

Result<ProxyServer> getProxyServerFromCountryName(const std::vector<ProxyServer>& proxyServerList,
                                                  std::string_view country) {
    for (const auto& server : proxyServerList)
        if (server.Name == country) return server;
    return Error("country not found");
}

Status connectProxy(const CommandContext& c, config& cfg) {
    if (auto session = openSession(cfg); !session || !session.value()) return session.status();
    if (c.narg() == 0) {
        print("Please provide country\n");
        return listProxies(c, cfg);
    }
    const std::string& country = c.args().front();

    auto servers = getProxyes(cfg.Token);
    if (!servers) {
        log::println("Error getting proxy list:", servers.message());
        return {};
    }
    auto found = getProxyServerFromCountryName(servers.value(), country);
    if (!found) {
        log::println("Error getting proxy server:", found.message());
        return {};
    }
    // Loaded only now: no other command starts the engine's Go runtime.
    auto engine = engine::EngineLibrary::loadInstalled();
    if (!engine) return engine.error();

    ProxyServer selectedProxyServer = found.value();
    Connect(selectedProxyServer, *engine.value());
    DisconnectOnExit stopOnExit(selectedProxyServer);

    std::this_thread::sleep_for(kSettlePause);

    auto working = FirstWorkingConfig(selectedProxyServer);
    if (!working) {
        log::println("error getting first working proxy:", working.message());
        return {};
    }
    // Waits until the test instances have released their ports: one of
    // them may hold the user's port.
    Disconnect(selectedProxyServer);

    // Registered before the final start, so that an interrupt from here on
    // also ends this command, not only the engine.
    SignalQueue signals;
    size_t idx = working.value().idx;
    ConnectOne(selectedProxyServer, *engine.value(), idx, cfg.Port);
    if (Status st = WaitUntilServing(selectedProxyServer); !st)
        return Error(fmt::format("the proxy could not be started on port {}: {}", cfg.Port, st.message()));

    const ProxyConfig& chosen = *selectedProxyServer.Configs[idx];
    if (std::string note = listenOverrideNote(chosen.Config); !note.empty()) log::line(note);
    print("Socks5 proxy is running, use following endpoint: " +
          green("127.0.0.1:" + chosen.Config.Inbounds.front().Port) + "\n");

    signals.wait();
    return {};
}

}  // namespace velmora::proxy
