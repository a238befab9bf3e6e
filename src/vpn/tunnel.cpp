#include "vpn/tunnel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/logger.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "platform/terminal_safe.h"
#include "hostnet/dns/tunnel_dns.h"
#include "hostnet/firewall/kill_switch.h"
#include "hostnet/routes/host_route_keeper.h"
#include "hostnet/routes/route_watch.h"
#include "hostnet/routes/routes.h"
#include "vpn/first_handshake.h"
#include "vpn/tunnel_program.h"
#include "vpn/tunnel_state.h"
#include "vpn/uapi_figures.h"
#include "wireguard/core/crypto.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/device_logger.h"
#include "wireguard/runtime/tun_device.h"
#include "wireguard/runtime/uapi_listener.h"
#include "wireguard/runtime/uapi_session.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::vpn {
namespace {

using hostnet::HostRouteKeeper;
using hostnet::RouteSetup;
using hostnet::RouteWatch;

// The device reads link events on a thread of its own; it sees a link set
// up a moment ago within milliseconds. The bound only keeps a broken event
// stream from holding the start.
constexpr std::chrono::seconds kLinkUpPatience{5};

// Set when a supervising process hands over an open descriptor.
std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

Result<std::unique_ptr<wg::TunDevice>> openTun() {
    const std::string handed = envText("WG_TUN_FD");
    if (handed.empty()) return wg::createTun(kInterfaceName, kTunCreateMtu);
    auto fd = wg::parseFdNumber(handed);
    if (!fd) return fd.error();
    return wg::adoptTun(UniqueFd(fd.value()), kTunCreateMtu);
}

Result<wg::UapiSocket> openUapi() {
    const std::string handed = envText("WG_UAPI_FD");
    if (handed.empty()) return wg::openUapiSocket(kInterfaceName);
    auto fd = wg::parseFdNumber(handed);
    if (!fd) return fd.error();
    return wg::adoptUapiSocket(fd.value());
}

// The earlier of two waits in milliseconds, -1 meaning none.
int earlier(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// Blocks until a signal, a listener failure or the device closing.
// Meanwhile: looks at the device's figures until the first handshake is
// reported, and keeps the host route on the default route (`keeper`, with
// the kernel's notices from `watch`; both absent when the host route is
// not ours to move).
void waitForEnd(SignalQueue& term, const wg::UapiListener& listener, wg::Device& device,
                FirstHandshakeReport& report, RouteWatch* watch, HostRouteKeeper* keeper) {
    pollfd fds[] = {
        {term.fd(), POLLIN, 0},
        {listener.errorFd(), POLLIN, 0},
        {device.closedFd(), POLLIN, 0},
        {watch ? watch->fd() : -1, POLLIN, 0},  // poll skips a negative descriptor
    };
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        const int timeout = earlier(report.nextLookInMs(now), keeper ? keeper->nextLookInMs(now) : -1);
        const int ready = ::poll(fds, std::size(fds), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents || fds[1].revents || fds[2].revents) return;
        now = std::chrono::steady_clock::now();
        if (fds[3].revents && watch->drain()) keeper->noticed(now);
        if (keeper) {
            if (auto line = keeper->look(now)) log::line(*line);
        }
        if (report.nextLookInMs(now) == 0) {
            auto figures = parseUapiGet(device.uapiGet());
            if (figures) {
                if (auto line = report.look(figures.value().lastHandshake, now)) log::line(*line);
            }
        }
    }
}

void logRouteReport(const RouteSetup& routes) {
    // The lines quote the addresses the service sent.
    for (const std::string& note : routes.notes) log::line(terminalSafe(note));
    if (routes.complete()) return;
    std::string missing;
    for (const std::string& item : routes.notInstalled) missing += (missing.empty() ? "" : "; ") + item;
    log::line("Not installed, traffic there does not go through the tunnel: " + terminalSafe(missing));
}

// The error that ends a start whose routes are not all in place, after
// removing those that are; none when all are.
Status refuseIncompleteRoutes(const RouteSetup& routes, const TunnelPlan& plan) {
    if (routes.complete()) return {};
    if (Status st = hostnet::removeInstalledRoutes(routes); !st)
        log::line("Failed to remove route: " + terminalSafe(st.message()));
    return Error(fmt::format("The tunnel to {} is not started: without its routes traffic would not go through it",
                             terminalSafe(plan.serverName)));
}

// The server's name servers; a value that is not an address is named and
// skipped.
std::vector<std::string> serverNameServers(const TunnelPlan& plan) {
    std::vector<std::string> rejected;
    std::vector<std::string> servers = hostnet::tunnelNameServers(plan.dns1, plan.dns2, &rejected);
    for (const std::string& value : rejected)
        log::line("Ignored the server's name server \"" + terminalSafe(value) + "\": not an IP address");
    return servers;
}

}  // namespace

SecretText uapiConfigText(const std::string& commands, const std::string& endpointV4) {
    SecretText text(commands.data(), commands.size());
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text.append("endpoint=").append(endpointV4.data(), endpointV4.size()).push_back('\n');
    return text;
}

Status runTunnel(const TunnelPlan& plan) {
    log::printf("Starting tunnel to {}", terminalSafe(plan.serverName));

    // Registered before anything is set up: from here on the ending signals
    // (SIGINT, SIGTERM, SIGHUP, SIGQUIT) only end the wait, so one at any
    // moment still tears down.
    SignalQueue term;

    if (auto ready = wg::cryptoReady(); !ready)
        return Error(fmt::format("The WireGuard device cannot start: {}", ready.message()));
    auto cipher = wg::chooseDataCipher(settings().wgCipher);
    if (!cipher) return Error(fmt::format("The WireGuard device cannot start: {}", cipher.message()));
    // The kill switch: nftables checked, or a block left by a killed run
    // lifted, before anything changes. Destroyed last, so a run that ends
    // on an error lifts its block only once the tunnel is gone.
    auto killSwitch = hostnet::KillSwitch::prepare(settings().killSwitch);
    if (!killSwitch) return killSwitch.error();
    auto tun = openTun();
    if (!tun) return Error(fmt::format("Failed to create TUN device: {}", tun.message()));
    auto realInterfaceName = tun.value()->name();

    // The failures below are written by the device logger (standard
    // output); the error only carries the exit status up.
    const wg::DeviceLogger logger(wg::DeviceLogLevel::Error, fmt::format("({}) ", kInterfaceName));
    auto reported = [&logger](std::string message) {
        logger.error(message);
        return Error::alreadyReported(std::move(message));
    };
    if (!realInterfaceName) {
        return reported(fmt::format("Failed to create TUN device: {}", realInterfaceName.message()));
    }
    logger.verbosef("tdev={}\n", realInterfaceName.value());

    auto uapi = openUapi();
    if (!uapi) return reported(fmt::format("UAPI listen error: {}", uapi.message()));
    const std::string uapiPath = uapi.value().path;  // empty for a handed-over socket

    // Declared before the listener, so the listener (whose connections use
    // the device) is destroyed first on every way out.
    wg::Device device(std::move(tun.value()), wg::createUdpBind(), logger, cipher.value());

    auto listener = wg::UapiListener::start(std::move(uapi.value()),
                                            [&device](UniqueFd connection) { wg::serveUapi(device, std::move(connection)); });
    if (!listener) return reported(fmt::format("Failed to listen on uapi socket: {}", listener.message()));

    // The block is in place before the routes send anything to the tunnel.
    if (Status st = killSwitch.value().engage(realInterfaceName.value(), plan.endpoint); !st) return st;

    // Subscribed before the routes are set, so no change after them goes
    // unnoticed.
    auto watch = RouteWatch::open();
    // Addresses, host route and link state first: the handshake that the
    // configuration starts leaves over the host route, and its answer is
    // not dropped by a device that still counts the link as down.
    RouteSetup routes = hostnet::setWGRoutesV4(plan.ipv4, plan.ipv6, plan.address, realInterfaceName.value());
    logRouteReport(routes);
    // Without all of its routes the tunnel would carry only part of the
    // traffic, or none: the start fails rather than say it runs. Nothing
    // has been configured on the device yet, so no handshake was sent.
    if (Status st = refuseIncompleteRoutes(routes, plan); !st) return st;
    if (routes.linkUp) device.waitUntilUp(kLinkUpPatience);

    // The host route follows the default route while the tunnel runs (a
    // network change), when it is ours to move.
    std::optional<HostRouteKeeper> keeper;
    if (routes.hostRoute) {
        if (watch) keeper.emplace(routes, realInterfaceName.value());
        else log::printf("Not watching for network changes: {}", watch.message());
    }

    FirstHandshakeReport report(terminalSafe(plan.serverName), plan.endpoint, std::chrono::steady_clock::now(),
                                std::chrono::system_clock::now());
    // A rejected text is logged by the device.
    device.uapiSet(std::string_view(plan.uapiConfig.data(), plan.uapiConfig.size()));
    logger.verbose("UAPI listener started");

    // Destroyed before the device, so a settings change made on the link
    // is undone while the link still exists.
    // The tunnel program itself makes the bus calls, started again as a
    // short-lived helper; when it cannot be found, resolved is not used.
    hostnet::ResolvedBus bus;
    if (auto program = findTunnelProgram()) bus.helperProgram = program.value();
    hostnet::TunnelDns dns = hostnet::TunnelDns::set({settings().tunnelDns, {}, bus}, serverNameServers(plan),
                                                     realInterfaceName.value());

    // What `status` reads, with the DNS servers set for the tunnel.
    TunnelState state = TunnelState::ofThisProcess();
    state.location = plan.serverName;
    state.endpoint = plan.endpoint;
    state.uapiSocket = uapiPath;
    state.dns = dns.servers();
    state.killSwitch = killSwitchModeName(killSwitch.value().mode());
    std::optional<TunnelStateFile> stateFile;
    if (auto written = TunnelStateFile::create(std::move(state))) {
        stateFile.emplace(std::move(written).value());
    } else {
        log::printf("Could not write the tunnel state file, status will not see this tunnel: {}", written.message());
    }

    log::printf("Tunnel to {} is running..\n", terminalSafe(plan.serverName));
    killSwitch.value().runStarted();

    waitForEnd(term, *listener.value(), device, report, keeper ? &watch.value() : nullptr,
               keeper ? &*keeper : nullptr);

    // Shutdown order: remove the state file, put the machine's DNS back,
    // stop serving UAPI, stop the device (a created interface disappears
    // with its addresses and routes), then remove what outlives it: the
    // host route to the server, and the tunnel routes of an adopted
    // interface; last, the kill switch.
    stateFile.reset();
    dns.restore();
    listener.value()->close();
    device.close();
    if (Status st = hostnet::removeWGRoutesV4(routes); !st) return st;
    killSwitch.value().lift();
    log::line("Tunnel is stopped");
    return {};
}

}  // namespace velmora::vpn
