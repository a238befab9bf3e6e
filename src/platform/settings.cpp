/*
 * Builds the program's settings by laying environment variables over the compiled-in defaults,
 * checking the form of addresses, host names and fixed words before storing them. The lookup
 * function is a parameter, so fromLookup parses the same way whatever the source of the variables.
 * The first failure found is returned in place of the settings, so a partly filled Settings never
 * gets out. processSettings keeps the outcome, good or bad, for the life of the process, and
 * settings() hands out its value, so the outcome must be checked before settings() is called.
 */
#include "platform/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>


namespace velmora {
namespace {

bool isIp(const std::string& s) {
    // 16 bytes hold an IPv6 address, the larger of the two forms; the bytes themselves are not
    // used.
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isHostName(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    size_t labelLen = 0;
    for (char c : s) {
        if (c == '.') {
            // An empty label is caught only when a dot ends it: ".a" and "a..b" are refused, while
            // a final dot, as in "a.b.", passes.
            if (labelLen == 0) return false;
            labelLen = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++labelLen > 63) return false;
    }
    return true;
}

std::optional<KillSwitchMode> parseKillSwitchMode(const std::string& text) {
    // Matching against killSwitchModeName keeps the accepted words equal to the printed ones; a
    // new mode must be added to this list to be accepted.
    for (KillSwitchMode m : {KillSwitchMode::Off, KillSwitchMode::On, KillSwitchMode::AllowLan})
        if (text == killSwitchModeName(m)) return m;
    return std::nullopt;
}

}  // namespace

const char* killSwitchModeName(KillSwitchMode mode) {
    switch (mode) {
        case KillSwitchMode::On: return "on";
        case KillSwitchMode::AllowLan: return "allow-lan";
        case KillSwitchMode::Off: break;
    }
    // Reached for Off, and for a value outside the enumeration.
    return "off";
}

std::string ServerAddress::text() const {
    // A colon occurs only in the IPv6 form, where brackets keep the address apart from the port.
    if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

Result<ServerAddress> parseServerAddress(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length is tested before the character after the bracket is looked at. For
        // "[::1]:853" the bracket is at 4, so the host is the three characters from 1 and the port
        // starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Error("\"" + text + "\" is not an address of the form [IPv6]:port");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return Error("\"" + text + "\" has no port (expected IP:port)");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!isIp(host)) return Error("\"" + host + "\" is not an IP address");
    // Digits only, five at most: strtol then sees no sign or blank and cannot overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return Error("\"" + port + "\" is not a port number");
    long p = std::strtol(port.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return Error("port " + port + " is outside 1-65535");
    return ServerAddress{host, static_cast<uint16_t>(p)};
}

Result<WgCipher> wgCipherSetting(const std::function<const char*(const char*)>& getenv) {
    const char* v = getenv("VELMORA_WG_CIPHER");
    // Only a null counts as unset here; an empty value matches none of the words below and is an
    // error.
    if (v == nullptr) return WgCipher::Auto;
    const std::string text = v;
    if (text == "auto") return WgCipher::Auto;
    if (text == "libgcrypt") return WgCipher::Libgcrypt;
    if (text == "openssl") return WgCipher::Openssl;
    return Error("VELMORA_WG_CIPHER: \"" + text + "\" is none of auto, libgcrypt, openssl");
}

Result<Settings> Settings::fromLookup(const std::function<const char*(const char*)>& getenv) {
    Settings s;
    // Leaves `out` untouched when the variable is unset, which is how a default survives. Set but
    // empty is an error, so callers that pass an empty string can take "still empty" to mean
    // unset.
    auto read = [&](const char* name, std::string& out) -> Status {
        const char* v = getenv(name);
        if (v == nullptr) return {};
        if (*v == '\0') return Error(std::string(name) + " is set but empty");
        out = v;
        return {};
    };
    auto readHost = [&](const char* name, std::string& out) -> Status {
        std::string v;
        if (auto st = read(name, v); !st) return st;
        if (v.empty()) return {};
        if (!isHostName(v)) return Error(std::string(name) + ": \"" + v + "\" is not a host name");
        out = v;
        return {};
    };
    auto readAddr = [&](const char* name, ServerAddress& out) -> Status {
        std::string v;
        if (auto st = read(name, v); !st) return st;
        if (v.empty()) return {};
        auto a = parseServerAddress(v);
        if (!a) return Error(std::string(name) + ": " + a.message());
        out = a.value();
        return {};
    };

    // All six reads run, in this order, before the loop tests the first outcome; with several bad
    // values the earliest in the list is reported.
    for (auto st : {readHost("VELMORA_PRIMARY_API_HOST", s.primaryApiHost),
                    readHost("VELMORA_FALLBACK_BACKEND_HOST", s.fallbackBackendHost),
                    readAddr("VELMORA_TXT_RESOLVER", s.txtResolver), readAddr("VELMORA_A_RESOLVER", s.aResolver),
                    read("VELMORA_TELEGRAM_BOT_LINK", s.telegramBotLink), read("VELMORA_CLIENT_KEY", s.clientKey)}) {
        if (!st) return st.error();
    }

    std::string servers;
    if (auto st = read("VELMORA_DNS_SERVERS", servers); !st) return st.error();
    if (!servers.empty()) {
        // A given list replaces the default servers rather than adding to them.
        s.dnsServers.clear();
        size_t start = 0;
        while (start <= servers.size()) {
            size_t comma = servers.find(',', start);
            std::string item = servers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            auto a = parseServerAddress(item);
            if (!a) return Error("VELMORA_DNS_SERVERS: " + a.message());
            s.dnsServers.push_back(a.value());
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }

    std::string echo;
    if (auto st = read("VELMORA_IP_ECHO_URL", echo); !st) return st.error();
    if (!echo.empty()) {
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        if (echo.rfind("http://", 0) != 0 && echo.rfind("https://", 0) != 0)
            return Error("VELMORA_IP_ECHO_URL: \"" + echo + "\" is not an http:// or https:// URL");
        s.ipEchoUrl = echo;
    }

    std::string tunnelDns;
    if (auto st = read("VELMORA_TUNNEL_DNS", tunnelDns); !st) return st.error();
    if (!tunnelDns.empty()) {
        if (tunnelDns != "on" && tunnelDns != "off")
            return Error("VELMORA_TUNNEL_DNS: \"" + tunnelDns + "\" is neither on nor off");
        s.tunnelDns = tunnelDns == "on";
    }

    auto cipher = wgCipherSetting(getenv);
    if (!cipher) return cipher.error();
    s.wgCipher = cipher.value();
    std::string killSwitch;
    if (auto st = read("VELMORA_KILL_SWITCH", killSwitch); !st) return st.error();
    if (!killSwitch.empty()) {
        auto mode = parseKillSwitchMode(killSwitch);
        if (!mode) return Error("VELMORA_KILL_SWITCH: \"" + killSwitch + "\" is not one of off, on, allow-lan");
        s.killSwitch = *mode;
    }

    // OpenSSL's convention: an empty value means "not set".
    if (const char* f = getenv("SSL_CERT_FILE"); f && *f) s.caFile = f;
    if (const char* d = getenv("SSL_CERT_DIR"); d && *d) s.caPath = d;
    return s;
}

Result<Settings> Settings::fromEnvironment() {
    return fromLookup([](const char* name) { return std::getenv(name); });
}

const Result<Settings>& processSettings() {
    // Initialised once, even when threads race to the first call; later changes to the environment
    // are not seen.
    static const Result<Settings> s = [] {
        auto r = Settings::fromEnvironment();
        if (!r) return Result<Settings>(r.error().wrap("Invalid setting: "));
        return r;
    }();
    return s;
}

const Settings& settings() {
    const Result<Settings>& s = processSettings();
    if (!s) std::abort();
    return s.value();
}

}  // namespace velmora
