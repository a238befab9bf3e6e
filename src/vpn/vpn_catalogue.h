// The VPN-list answer of the service: the device's WireGuard configuration
// text, its tunnel addresses and the server locations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "vpn/vpn_server.h"

namespace velmora::vpn {

// The API path of the VPN list.
inline constexpr const char* kVpnListPath = "%s/api/get_device_vpn/";

struct TunnelsAnswer {
    std::string body;  // empty after an error
    long status = 0;   // the HTTP status; no caller uses it
    std::optional<Error> err;
};

// GET "%s/api/get_device_vpn/" with the token. A failed request, a status
// other than 200, or a body that is neither a JSON object nor null is an
// error.
TunnelsAnswer getTunnels(const std::string& token);

// Only the object-or-null check of getTunnels, for a body already fetched.
Status checkTunnelsBody(std::string_view body);

struct VpnList {
    std::string Commands;  // UAPI "set" lines
    std::vector<Vpnserver> Servers;
    std::string Ipv4;  // the device's tunnel address, no prefix length
    std::string Ipv6;
    int64_t SubscriptionId = 0;
};

// Decodes the body: keys matched without regard to letter case, unknown
// keys ignored, absent or null members empty; a value of the wrong type
// anywhere fails the whole decoding.
Result<VpnList> parseVPNJSON(std::string_view body);

}  // namespace velmora::vpn
