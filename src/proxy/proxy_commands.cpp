#include "proxy/proxy_commands.h"

#include <cstdio>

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

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// An interrupt before the proxy serves: the caller's batches close their
// instances on the way out.
Status interrupted() {
    log::line("Interrupted: proxy start stopped before the proxy was serving");
    return {};
}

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
    // `proxy start` takes one argument, as its usage says: words after the
    // first are ignored, so a location name with a blank is given quoted.
    // `vpn start` joins all its words instead, so `vpn start United Kingdom`
    // works unquoted. Both forms stay as users know them; the end-to-end
    // test of `proxy start` pins this one.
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
    // From here an interrupt ends the command the orderly way: engines
    // closed, nothing left listening, exit status 0. Registered before the
    // first engine starts, so it is never the engines alone that hear it.
    SignalQueue signals;

    // Loaded only now: no other command starts the engine's Go runtime.
    auto engine = engine::EngineLibrary::loadInstalled();
    if (!engine) return engine.error();

    ProxyServer selectedProxyServer = found.value();
    auto tests = Connect(selectedProxyServer, *engine.value());
    if (!tests) return tests.error();
    auto working = FirstWorkingConfig(*tests.value(), signals.fd());
    if (signals.tryReceive()) return interrupted();
    if (!working) {
        log::println("error getting first working proxy:", working.message());
        return {};
    }
    // Waits until the test instances have released their ports: one of
    // them may hold the user's port.
    Disconnect(*tests.value());

    size_t idx = working.value().idx;
    EngineBatch serving = ConnectOne(selectedProxyServer, *engine.value(), idx, cfg.Port);
    Status started = WaitUntilServing(serving, signals.fd());
    if (signals.tryReceive()) return interrupted();
    if (!started)
        return Error(fmt::format("the proxy could not be started on port {}: {}", cfg.Port, started.message()));

    const ProxyConfig& chosen = *selectedProxyServer.Configs[idx];
    if (std::string note = listenOverrideNote(chosen.Config); !note.empty()) log::line(note);
    print("Socks5 proxy is running, use following endpoint: " +
          green("127.0.0.1:" + chosen.Config.Inbounds.front().Port) + "\n");

    signals.wait();
    return {};
}

}  // namespace velmora::proxy
