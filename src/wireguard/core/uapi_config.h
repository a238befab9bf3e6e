// The UAPI text protocol: parsing a "set=1" body into a configuration change
// and formatting the "get=1" answer. The core applies and gathers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_text.h"
#include "wireguard/core/allowed_ips.h"
#include "wireguard/core/core.h"
#include "wireguard/core/crypto.h"

namespace velmora::wg {

struct PeerChange {
    Key publicKey{};
    bool remove = false;
    bool updateOnly = false;
    std::optional<SecretKey> presharedKey;
    std::optional<Endpoint> endpoint;
    std::optional<uint16_t> persistentKeepalive;
    bool replaceAllowedIps = false;
    std::vector<IpPrefix> allowedIps;
};

struct DeviceChange {
    std::optional<SecretKey> privateKey;
    std::optional<uint16_t> listenPort;
    std::optional<uint32_t> fwmark;
    bool replacePeers = false;
    std::vector<PeerChange> peers;
};

// Returns 0, or EPROTO for a line that is not "key=value", EINVAL for an
// unknown key or a bad value. Nothing is to be applied on an error.
int parseUapiSet(std::string_view body, DeviceChange& out);

struct PeerStatus {
    Key publicKey{};
    SecretKey presharedKey;
    std::optional<Endpoint> endpoint;
    int64_t lastHandshakeSec = 0, lastHandshakeNsec = 0;
    uint64_t txBytes = 0, rxBytes = 0;
    uint16_t persistentKeepalive = 0;
    std::vector<IpPrefix> allowedIps;
};

struct DeviceStatus {
    std::optional<SecretKey> privateKey;
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
    std::vector<PeerStatus> peers;
};

// Wiped when released: the answer holds the private and preshared keys.
SecretText formatUapiGet(const DeviceStatus& status);

// 64 hex digits, either case, into 32 bytes.
bool parseHexKey(std::string_view hex, MutBytes out32);
std::string hexKey(Bytes key);

}  // namespace velmora::wg
