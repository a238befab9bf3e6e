// The kill switch's ruleset as nftables text: one table of our own,
// `inet velmora`, whose output and forward chains drop whatever would leave
// outside the tunnel, except what the tunnel and the machine need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/settings.h"

namespace velmora::hostnet {

inline constexpr const char* kKillSwitchFamily = "inet";
inline constexpr const char* kKillSwitchTable = "velmora";

// A directly connected subnet: "192.168.1.0/24" on "eth0".
struct LanSubnet {
    std::string interfaceName;
    std::string prefix;
    bool operator==(const LanSubnet&) const = default;
};

struct KillSwitchRules {
    KillSwitchMode mode = KillSwitchMode::On;  // On or AllowLan
    std::string tunnelInterface;               // everything may leave through it
    std::string endpointIp;                    // the server's WireGuard endpoint, an IP literal
    uint16_t endpointPort = 0;
    uint32_t ownMark = 0;                      // the program's own calls to the service
    std::vector<LanSubnet> lan;                // used with AllowLan only
};

// The commands that replace the table in one transaction (created empty
// first, so that the deletion never fails, then deleted and written
// whole). An error for a name or address that cannot be written safely
// into the text, or for the mode Off (which has no table).
Result<std::string> killSwitchRuleset(const KillSwitchRules& rules);

// The command that removes the table.
std::string killSwitchRemoval();

}  // namespace velmora::hostnet
