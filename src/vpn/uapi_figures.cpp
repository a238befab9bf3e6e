/*
 * Turns the text of a UAPI get answer into figures for the whole tunnel, in one pass over its
 * lines. Peers follow one another in the text, each opened by its public_key line, so the
 * handshake parts are gathered for the current peer and folded into the latest time when the next
 * peer or the end comes. Byte counts are summed as they are read. The errno value is judged after
 * the loop, so a failed answer yields no figures.
 */
#include "vpn/uapi_figures.h"

#include <charconv>

namespace velmora::vpn {
namespace {

// Takes the whole text or nothing: "12x", "-1", an empty value and a number beyond 64 bits all
// give nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

Result<TunnelFigures> parseUapiGet(std::string_view answer) {
    TunnelFigures out;
    std::optional<uint64_t> errnoValue;
    // Per peer: the handshake time comes as two lines.
    uint64_t handshakeSec = 0, handshakeNsec = 0;
    auto endPeer = [&] {
        // Two zeros mean no completed handshake; this also covers the call at the first
        // public_key, when no peer is open yet.
        if (handshakeSec == 0 && handshakeNsec == 0) return;
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(handshakeSec) + std::chrono::nanoseconds(handshakeNsec)));
        if (!out.lastHandshake || at > *out.lastHandshake) out.lastHandshake = at;
        // Cleared so that a following peer without handshake lines does not inherit these.
        handshakeSec = handshakeNsec = 0;
    };
    while (!answer.empty()) {
        const size_t eol = answer.find('\n');
        const std::string_view line = answer.substr(0, eol);
        answer.remove_prefix(eol == std::string_view::npos ? answer.size() : eol + 1);
        if (line.empty()) break;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return Error("UAPI answer: malformed line \"" + std::string(line) + "\"");
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "public_key") {
            endPeer();
        } else if (key == "endpoint") {
            if (out.endpoint.empty()) out.endpoint = value;
        } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec" || key == "rx_bytes" ||
                   key == "tx_bytes" || key == "errno") {
            auto n = decimal(value);
            if (!n) return Error("UAPI answer: " + std::string(key) + " is not a number");
            if (key == "last_handshake_time_sec") handshakeSec = *n;
            else if (key == "last_handshake_time_nsec") handshakeNsec = *n;
            else if (key == "rx_bytes") out.rxBytes += *n;
            else if (key == "tx_bytes") out.txBytes += *n;
            else errnoValue = *n;
        }
    }
    // No public_key line follows the last peer to close it.
    endPeer();
    if (!errnoValue) return Error("UAPI answer: no errno line");
    if (*errnoValue != 0) return Error("UAPI answer: errno=" + std::to_string(*errnoValue));
    return out;
}

}  // namespace velmora::vpn
