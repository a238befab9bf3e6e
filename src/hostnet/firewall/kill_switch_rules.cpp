#include "hostnet/firewall/kill_switch_rules.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>

#include <fmt/format.h>

namespace velmora::hostnet {
namespace {

// Interface names go into the text between quotes: only the characters
// that interface names use in practice, so no name can end the string.
bool plainInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@') return false;
    return true;
}

// The address in the kernel's own spelling, and its family's keyword.
Result<std::pair<std::string, const char*>> canonicalAddress(const std::string& text) {
    unsigned char raw[16];
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) {
        inet_ntop(AF_INET, raw, out, sizeof out);
        return std::pair<std::string, const char*>(out, "ip");
    }
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        inet_ntop(AF_INET6, raw, out, sizeof out);
        return std::pair<std::string, const char*>(out, "ip6");
    }
    return Error("\"" + text + "\" is not an IP address");
}

// "a.b.c.d/n" or "x::/n", checked the same way.
Result<std::pair<std::string, const char*>> canonicalPrefix(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return Error("\"" + text + "\" is not an address prefix");
    auto address = canonicalAddress(text.substr(0, slash));
    if (!address) return address.error();
    const std::string bits = text.substr(slash + 1);
    const int most = std::string(address.value().second) == "ip" ? 32 : 128;
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(bits) > most)
        return Error("\"" + text + "\" is not an address prefix");
    return std::pair<std::string, const char*>(address.value().first + "/" + bits, address.value().second);
}

// The exceptions every mode has, in the output chain.
std::string machineNeeds(const KillSwitchRules& r, const std::string& endpoint, const char* endpointFamily) {
    std::string out;
    out += "\t\toifname \"lo\" accept\n";
    out += fmt::format("\t\toifname \"{}\" accept\n", r.tunnelInterface);
    out += fmt::format("\t\tmeta mark {:#x} accept\n", r.ownMark);
    out += fmt::format("\t\t{} daddr {} udp dport {} accept\n", endpointFamily, endpoint, r.endpointPort);
    // DHCP clients: v4 from 68 to 67, v6 from 546 to 547.
    out += "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
    out += "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
    // Neighbour and router discovery, and the listener reports that keep
    // their multicast groups joined on snooping switches.
    out += "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
           "nd-redirect, mld2-listener-report } accept\n";
    return out;
}

// allow-lan's exceptions, in both chains: the connected subnets through
// their own interfaces, link-local and multicast anywhere.
Result<std::string> lanExceptions(const KillSwitchRules& r) {
    std::string out;
    for (const LanSubnet& subnet : r.lan) {
        if (!plainInterfaceName(subnet.interfaceName))
            return Error("the interface name \"" + subnet.interfaceName + "\" cannot be used in a rule");
        auto prefix = canonicalPrefix(subnet.prefix);
        if (!prefix) return prefix.error();
        out += fmt::format("\t\toifname \"{}\" {} daddr {} accept\n", subnet.interfaceName, prefix.value().second,
                           prefix.value().first);
    }
    out += "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n";
    out += "\t\tip6 daddr { fe80::/10, ff00::/8 } accept\n";
    return out;
}

}  // namespace

Result<std::string> killSwitchRuleset(const KillSwitchRules& r) {
    if (r.mode == KillSwitchMode::Off) return Error("the kill switch is off: there is no table to write");
    if (!plainInterfaceName(r.tunnelInterface))
        return Error("the interface name \"" + r.tunnelInterface + "\" cannot be used in a rule");
    if (r.endpointPort == 0) return Error("the server's endpoint has no port");
    auto endpoint = canonicalAddress(r.endpointIp);
    if (!endpoint) return endpoint.error().wrap("the server's endpoint: ");

    std::string lan;
    if (r.mode == KillSwitchMode::AllowLan) {
        auto text = lanExceptions(r);
        if (!text) return text.error();
        lan = text.value();
    }
    const std::string table = fmt::format("table {} {}", kKillSwitchFamily, kKillSwitchTable);
    std::string out = table + "\n";
    out += fmt::format("delete {}\n", table);
    out += table + " {\n";
    out += "\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n";
    out += machineNeeds(r, endpoint.value().first, endpoint.value().second);
    out += lan;
    out += "\t}\n";
    // A machine that routes for others (containers, virtual machines)
    // leaks their traffic otherwise.
    out += "\tchain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n";
    out += fmt::format("\t\toifname \"{}\" accept\n", r.tunnelInterface);
    out += lan;
    out += "\t}\n}\n";
    return out;
}

std::string killSwitchRemoval() { return fmt::format("delete table {} {}\n", kKillSwitchFamily, kKillSwitchTable); }

}  // namespace velmora::hostnet
