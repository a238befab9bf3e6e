// Helpers shared by the runtime tests: key pairs and IP packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::wg::test {

struct KeyPair {
    std::string privateHex;
    std::string publicHex;
    std::string privateBase64;
    std::string publicBase64;
};
KeyPair makeKeyPair();

// An IPv4 UDP packet with valid header checksum.
std::vector<uint8_t> ipv4Udp(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                             const std::string& payload);
// An IPv6 UDP packet.
std::vector<uint8_t> ipv6Udp(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                             const std::string& payload);

}  // namespace velmora::wg::test
