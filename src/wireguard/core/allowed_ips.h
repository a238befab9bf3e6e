// Allowed IPs: a path-compressed binary trie per address family mapping
// prefixes to peers, for longest-prefix routing of outbound packets and the
// source check of inbound ones.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::wg {

struct Peer;

struct IpPrefix {
    int family = 0;                   // AF_INET or AF_INET6
    std::array<uint8_t, 16> addr{};   // network order; IPv4 in the first 4 bytes
    uint8_t cidr = 0;
    // "10.0.0.0/8", "fd00::/64", or a bare address (host prefix). The address is
    // masked to the prefix, as the interface does.
    static std::optional<IpPrefix> parse(std::string_view text);
    std::string text() const;
};

class AllowedIps {
public:
    AllowedIps();
    ~AllowedIps();
    AllowedIps(const AllowedIps&) = delete;
    AllowedIps& operator=(const AllowedIps&) = delete;

    // Maps the prefix to `peer`, taking it from any other peer.
    void insert(const IpPrefix& prefix, Peer* peer);
    void removePeer(const Peer* peer);
    void clear();
    // The peer of the longest prefix holding `addr` (4 or 16 bytes).
    Peer* lookup(std::span<const uint8_t> addr) const;
    // Every prefix of `peer`, in trie order.
    void forEach(const Peer* peer, const std::function<void(const IpPrefix&)>& visit) const;

    struct Node;

private:
    std::unique_ptr<Node> root4_, root6_;
};

}  // namespace velmora::wg
