// Compiled-in settings, each overridable by one environment variable so a
// self-hosted service, the test bed and the tests can point elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora {

// A name server address: an IP literal and a port.
struct ServerAddress {
    std::string ip;  // IPv4 dotted or IPv6 textual, without brackets
    uint16_t port = 0;
    std::string text() const;  // "1.2.3.4:853" or "[::1]:853"
    bool operator==(const ServerAddress&) const = default;
};

// Parses "IP:port" or "[IPv6]:port".
Result<ServerAddress> parseServerAddress(const std::string& text);

// Which library seals and opens WireGuard data messages
// (VELMORA_WG_CIPHER: auto, libgcrypt or openssl). Auto takes the faster
// one for the processor the device runs on.
enum class WgCipher { Auto, Libgcrypt, Openssl };

// VELMORA_WG_CIPHER through `getenv`: Auto when unset, an error naming the
// variable when malformed. For programs that read no other setting.
Result<WgCipher> wgCipherSetting(const std::function<const char*(const char*)>& getenv);
// What the kill switch lets out beside the tunnel while a run is active.
enum class KillSwitchMode { Off, On, AllowLan };
const char* killSwitchModeName(KillSwitchMode mode);  // "off", "on", "allow-lan"

struct Settings {
    std::string primaryApiHost = "api.velmora.net";
    std::string fallbackBackendHost = "backend.velmora.net";
    ServerAddress txtResolver{"1.1.1.1", 853};
    ServerAddress aResolver{"8.8.8.8", 853};
    std::vector<ServerAddress> dnsServers{{"1.1.1.1", 853}, {"1.0.0.1", 853}, {"8.8.8.8", 853}, {"8.8.4.4", 853}};
    std::string ipEchoUrl = "http://ip.velmora.net";
    std::string telegramBotLink = "https://t.me/velmora_bot";
    std::string clientKey = "velmora-cli-key01";
    // Trusted roots; empty means the system's default store.
    std::string caFile;  // SSL_CERT_FILE
    std::string caPath;  // SSL_CERT_DIR
    // Whether `vpn start` makes the server's name servers the machine's
    // resolvers while the tunnel runs (VELMORA_TUNNEL_DNS: on or off).
    bool tunnelDns = true;
    WgCipher wgCipher = WgCipher::Auto;  // VELMORA_WG_CIPHER
    // VELMORA_KILL_SWITCH: off, on or allow-lan.
    KillSwitchMode killSwitch = KillSwitchMode::Off;

    // Defaults overridden by the environment; a malformed value is an error
    // naming the variable.
    static Result<Settings> fromEnvironment();
    // Same, reading variables through `getenv` (for tests).
    static Result<Settings> fromLookup(const std::function<const char*(const char*)>& getenv);
};

// The settings of this process, read once from the environment on first
// use: the error of a malformed variable, named, or the values. The
// command line (and the tunnel program) look at it before any command runs,
// turning an error into its one line and exit status 1.
const Result<Settings>& processSettings();

// The values of processSettings(), for code that runs after that check.
// Reached with a malformed environment only by a program that skipped the
// check: that is a defect, and it aborts.
const Settings& settings();

}  // namespace velmora
