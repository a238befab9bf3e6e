/*
 * Finds the subnets the machine is directly connected to, as the allow-lan rules need them. It
 * walks the addresses getifaddrs reports, masks each down to its network and pairs it with its
 * interface. Loopback, the tunnel and IPv6 link-local addresses are left out.
 */
#include "hostnet/firewall/lan_subnets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/sys_error.h"

namespace velmora::hostnet {
namespace {

// The address masked by `mask`, with the mask's length: "net/bits".
std::string networkOf(unsigned char* address, const unsigned char* mask, size_t bytes, int family) {
    int bits = 0;
    for (size_t i = 0; i < bytes; ++i) {
        address[i] &= mask[i];
        bits += __builtin_popcount(mask[i]);
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

}  // namespace

Result<std::vector<LanSubnet>> connectedSubnets(const std::string& tunnelInterface) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return sysError("getifaddrs");
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<LanSubnet> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || (a->ifa_flags & IFF_LOOPBACK)) continue;
        // The tunnel needs no subnet here, as the ruleset accepts everything leaving through it.
        if (tunnelInterface == a->ifa_name) continue;
        std::string prefix;
        if (a->ifa_addr->sa_family == AF_INET) {
            in_addr address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            const in_addr mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
            prefix = networkOf(reinterpret_cast<unsigned char*>(&address), reinterpret_cast<const unsigned char*>(&mask),
                               sizeof address, AF_INET);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            in6_addr address = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            // The rules accept fe80::/10 on any interface, so an entry for each would add nothing.
            if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;
            const in6_addr mask = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr;
            prefix = networkOf(reinterpret_cast<unsigned char*>(&address), reinterpret_cast<const unsigned char*>(&mask),
                               sizeof address, AF_INET6);
        } else {
            continue;
        }
        LanSubnet subnet{a->ifa_name, prefix};
        if (std::find(out.begin(), out.end(), subnet) == out.end()) out.push_back(std::move(subnet));
    }
    return out;
}

}  // namespace velmora::hostnet
