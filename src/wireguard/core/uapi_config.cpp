/*
 * Translates between the line-based key=value configuration text and the device structures.
 * parseUapiSet cuts a request into lines and passes them to a Parser, which fills a DeviceChange;
 * formatUapiGet writes a DeviceStatus out in the same form. Line order carries meaning: a
 * public_key line opens a peer, and the lines after it belong to that peer until the next one.
 * Keys pass through the hex helpers, which wipe partial results when decoding fails.
 */
#include "wireguard/core/uapi_config.h"

#include <sodium.h>

#include <cerrno>
#include <charconv>

namespace velmora::wg {

namespace {

template <class T>
bool parseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    // Checking the digits first rules out signs and spaces, whatever T is.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars reports a value too large for T, so 65536 fails for a 16-bit port instead of
    // wrapping to 0.
    return ec == std::errc() && p == s.data() + s.size();
}

// Keeps no state besides the output: whether out_.peers is empty tells if a line is for the device
// or for a peer. The DeviceChange must outlive the parser.
class Parser {
public:
    explicit Parser(DeviceChange& out) : out_(out) {}

    int line(std::string_view key, std::string_view value) {
        if (key == "public_key") {
            PeerChange p;
            if (!parseHexKey(value, p.publicKey)) return EINVAL;
            // A repeated key opens another entry; entries are not merged here.
            out_.peers.push_back(std::move(p));
            return 0;
        }
        // Once a peer is open, a device key such as listen_port reaches peerKey and fails with
        // EINVAL, so device settings must come first.
        return out_.peers.empty() ? deviceKey(key, value) : peerKey(out_.peers.back(), key, value);
    }

private:
    int deviceKey(std::string_view key, std::string_view value) {
        if (key == "private_key") {
            SecretKey k;
            if (!parseHexKey(value, k)) return EINVAL;
            out_.privateKey = k;
        } else if (key == "listen_port") {
            uint16_t port;
            if (!parseDecimal(value, port)) return EINVAL;
            out_.listenPort = port;
        } else if (key == "fwmark") {
            uint32_t mark = 0;
            if (!value.empty() && !parseDecimal(value, mark)) return EINVAL;  // empty clears, as 0 does
            out_.fwmark = mark;
        } else if (key == "replace_peers") {
            // These flags can only be switched on; "false" is an error, not a way to clear them.
            if (value != "true") return EINVAL;
            out_.replacePeers = true;
        } else {
            return EINVAL;
        }
        return 0;
    }

    static int peerKey(PeerChange& p, std::string_view key, std::string_view value) {
        if (key == "remove") {
            if (value != "true") return EINVAL;
            p.remove = true;
        } else if (key == "update_only") {
            if (value != "true") return EINVAL;
            p.updateOnly = true;
        } else if (key == "preshared_key") {
            SecretKey k;
            if (!parseHexKey(value, k)) return EINVAL;
            p.presharedKey = k;
        } else if (key == "endpoint") {
            auto e = Endpoint::parse(value);
            if (!e) return EINVAL;
            p.endpoint = *e;
        } else if (key == "persistent_keepalive_interval") {
            uint16_t secs;
            if (!parseDecimal(value, secs)) return EINVAL;
            p.persistentKeepalive = secs;
        } else if (key == "replace_allowed_ips") {
            if (value != "true") return EINVAL;
            p.replaceAllowedIps = true;
        } else if (key == "allowed_ip") {
            auto prefix = IpPrefix::parse(value);
            if (!prefix) return EINVAL;
            p.allowedIps.push_back(*prefix);
        } else if (key == "protocol_version") {
            // Only checked, since there is nothing to store.
            if (value != "1") return EINVAL;
        } else {
            return EINVAL;
        }
        return 0;
    }

    DeviceChange& out_;
};

void appendKey(SecretText& out, std::string_view name, Bytes key) {
    out += name;
    out += '=';
    std::string hex = hexKey(key);
    out += hex;
    // The hex digits are the key in another form, so this temporary copy is wiped before its
    // memory is released.
    secureWipe(hex.data(), hex.size());
    out += '\n';
}

template <class T>
void appendNumber(SecretText& out, std::string_view name, T value) {
    out += name;
    out += '=';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

// libsodium's codec runs in time independent of the digits, so a key's
// value does not show in how long parsing takes. Exactly 64 hex digits of
// either case; anything else (a space, a sign, another length) is refused.
bool parseHexKey(std::string_view hex, MutBytes out32) {
    if (hex.size() != 2 * kKeySize || out32.size() != kKeySize) return false;
    size_t written = 0;
    const char* end = nullptr;
    // Because end is passed, sodium_hex2bin can report success after stopping at a character that
    // is not a hex digit. The byte count and end position catch that case.
    if (sodium_hex2bin(out32.data(), out32.size(), hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
        written != kKeySize || end != hex.data() + hex.size()) {
        // Digits before the bad one were already decoded, so a failed parse must not leave part of
        // a key behind. The length check above returns without touching out32.
        secureWipe(out32.data(), out32.size());
        return false;
    }
    return true;
}

std::string hexKey(Bytes key) {
    // sodium_bin2hex also writes a NUL, so a 32-byte key needs 65 characters of room and leaves
    // 64.
    std::string out(2 * key.size() + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), key.data(), key.size());
    out.pop_back();  // the terminating NUL
    return out;
}

int parseUapiSet(std::string_view body, DeviceChange& out) {
    // Clears what the caller passed in. On an error, out keeps the lines read so far, so it is a
    // complete request only when 0 is returned.
    out = DeviceChange{};
    Parser parser(out);
    while (!body.empty()) {
        size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        // A last line without a newline is still parsed; the body then becomes empty and the loop
        // ends.
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (line.empty()) break;  // the blank line ends the request
        // Splits at the first '=', so a value may itself contain one. A line without any gives
        // EPROTO, while an unknown key or bad value gives EINVAL.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return EPROTO;
        if (int err = parser.line(line.substr(0, eq), line.substr(eq + 1)); err != 0) return err;
    }
    return 0;
}

SecretText formatUapiGet(const DeviceStatus& s) {
    SecretText out;
    if (s.privateKey) appendKey(out, "private_key", *s.privateKey);
    // A port or mark of 0 counts as unset and gets no line.
    if (s.listenPort != 0) appendNumber(out, "listen_port", s.listenPort);
    if (s.fwmark != 0) appendNumber(out, "fwmark", s.fwmark);
    for (const PeerStatus& p : s.peers) {
        // public_key must lead, because a reader assigns the lines that follow it to this peer.
        appendKey(out, "public_key", p.publicKey);
        appendKey(out, "preshared_key", p.presharedKey);
        out += "protocol_version=1\n";
        if (p.endpoint) out += "endpoint=" + p.endpoint->text() + "\n";
        appendNumber(out, "last_handshake_time_sec", p.lastHandshakeSec);
        appendNumber(out, "last_handshake_time_nsec", p.lastHandshakeNsec);
        appendNumber(out, "tx_bytes", p.txBytes);
        appendNumber(out, "rx_bytes", p.rxBytes);
        appendNumber(out, "persistent_keepalive_interval", p.persistentKeepalive);
        for (const IpPrefix& ip : p.allowedIps) out += "allowed_ip=" + ip.text() + "\n";
    }
    return out;
}

}  // namespace velmora::wg
