/*
 * Prints the state of the running tunnel from two sources: the state file, which says whether a
 * run exists and how it was started, and the tunnel's UAPI socket, which gives live figures.
 * printStatus reads the file first, queries the socket if one is named, and passes both to
 * describeTunnel, which builds the text without doing any I/O. showStatus supplies the real query
 * and kill switch check.
 */
#include "vpn/status_command.h"

#include <ctime>

#include <fmt/format.h>

#include "hostnet/firewall/kill_switch.h"
#include "platform/terminal_safe.h"
#include "vpn/uapi_client.h"

namespace velmora::vpn {
namespace {

// Local date and time, the way the log writes them.
std::string localTime(int64_t epochSeconds) {
    const std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    // The format yields 19 characters for a four-digit year, such as "2024/03/09 07:05:02", plus
    // the terminating null.
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// Whole seconds, rounded down: 1.9 s gives 1. Wall clocks can be set back, so a `to` that lies 3 s
// before `from` gives 0 and not -3.
int64_t secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

// Text from the state, the device or an error message passes through terminalSafe before it is
// added, so control characters in it do not reach the terminal as they are. A new text field needs
// the same.
std::string describeTunnel(const TunnelState& state, const Result<TunnelFigures>& figures,
                           std::chrono::system_clock::time_point now) {
    const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(state.startedAt));
    std::string out = fmt::format("Tunnel to {} is running (pid {})\n", terminalSafe(state.location), state.pid);
    std::string endpoint = state.endpoint;
    if (figures && !figures.value().endpoint.empty()) endpoint = figures.value().endpoint;  // it may have roamed
    out += fmt::format("endpoint: {}\n", terminalSafe(endpoint));
    out += fmt::format("running since: {} ({} s)\n", localTime(state.startedAt), secondsBetween(started, now));
    if (figures) {
        const TunnelFigures& f = figures.value();
        if (f.lastHandshake) out += fmt::format("latest handshake: {} s ago\n", secondsBetween(*f.lastHandshake, now));
        else out += "latest handshake: none yet\n";
        out += fmt::format("received: {} bytes\nsent: {} bytes\n", f.rxBytes, f.txBytes);
    } else {
        out += fmt::format("live figures: not available ({})\n", terminalSafe(figures.message()));
    }
    std::string dns;
    for (const std::string& server : state.dns) dns += (dns.empty() ? "" : ", ") + terminalSafe(server);
    out += fmt::format("DNS servers: {}\n", dns.empty() ? "none set" : dns);
    out += fmt::format("kill switch: {}\n", terminalSafe(state.killSwitch));
    return out;
}

// The state read has three outcomes: an error, no running tunnel, or a state. The kill switch left
// behind is looked for only in the second.
Status printStatus(const StatusSources& sources, std::FILE* out) {
    auto running = readRunningTunnel(sources.statePath);
    if (!running) return running.error().wrap("Error reading the tunnel state: ");
    if (!running.value()) {
        std::fputs("No tunnel is running\n", out);
        if (sources.killSwitchLeft && sources.killSwitchLeft())
            std::fputs("kill switch: on, left by a run that did not stop (velmora-cli vpn stop lifts it)\n", out);
        std::fflush(out);
        // The line is already on `out`; the error carries the failure up without a second message.
        return Error::alreadyReported("No tunnel is running");
    }
    const TunnelState& state = *running.value();

    // This reason stands when the state names no socket, which is how runTunnel records a
    // handed-over one. Otherwise the query below replaces it.
    Result<TunnelFigures> figures = Error("the tunnel's UAPI socket was handed over by its supervisor");
    if (!state.uapiSocket.empty()) {
        bool denied = false;
        auto answer = sources.queryUapi(state.uapiSocket, &denied);
        // A refusal for lack of privilege ends the command before anything is printed. Other query
        // or parse failures only replace the live figures with their reason, and the rest of the
        // status is still shown.
        if (denied) {
            return Error(fmt::format("status needs the same privilege as vpn start (root or CAP_NET_ADMIN): {}",
                                     answer.message()));
        }
        figures = answer ? parseUapiGet(answer.value()) : Result<TunnelFigures>(answer.error());
    }
    const std::string text = describeTunnel(state, figures, sources.now());
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return {};
}

// `statePath` and `now` keep their defaults, the real state file and the system clock.
Status showStatus(const CommandContext&, config&) {
    StatusSources sources;
    sources.queryUapi = [](const std::string& path, bool* denied) { return queryUapi(path, denied); };
    // Without the privilege the answer is unknown, and nothing is said.
    sources.killSwitchLeft = [] {
        auto left = hostnet::killSwitchInPlace();
        return left && left.value();
    };
    return printStatus(sources, stdout);
}

}  // namespace velmora::vpn
