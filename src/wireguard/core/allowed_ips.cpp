/*
 * Maps IP prefixes to peers in two binary tries, one for IPv4 and one for IPv6, and finds the
 * longest prefix that holds an address. A node stands for its first cidr bits, and the bit right
 * after them selects the child, so runs of bits without a branch take no nodes. insert adds a fork
 * where two prefixes part, and prune folds such nodes away once they are no longer needed. The
 * tries own their nodes but not the peers: a peer has to be removed here before it is destroyed,
 * or lookup would return a dangling pointer.
 */
#include "wireguard/core/allowed_ips.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>

namespace velmora::wg {

// A child's prefix is longer than its parent's and begins with the same bits. A null peer marks a
// fork, which exists only to join two children.
struct AllowedIps::Node {
    std::array<uint8_t, 16> bits{};
    uint8_t cidr = 0;
    Peer* peer = nullptr;
    std::unique_ptr<Node> child[2];
};

namespace {

using Node = AllowedIps::Node;

// Bit 0 is the highest bit of the first byte, so bits count in network order.
int bitAt(const std::array<uint8_t, 16>& a, unsigned i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

// Length of the common prefix of a and b, at most `limit` bits.
unsigned commonBits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned limit) {
    unsigned n = 0;
    while (n < limit) {
        uint8_t x = a[n / 8] ^ b[n / 8];
        if (n % 8 == 0 && x == 0 && n + 8 <= limit) {
            n += 8;
            continue;
        }
        if ((x >> (7 - n % 8)) & 1) break;
        ++n;
    }
    return n;
}

void maskTo(std::array<uint8_t, 16>& a, unsigned cidr) {
    for (unsigned i = 0; i < 16; ++i) {
        if (cidr >= 8 * (i + 1)) continue;
        unsigned keep = cidr > 8 * i ? cidr - 8 * i : 0;
        // The shift leaves the top `keep` bits set in the low byte. For cidr 12, byte 0 is
        // untouched, byte 1 has keep 4 and mask 0xf0, and later bytes have keep 0 and become zero.
        a[i] &= static_cast<uint8_t>(0xff00 >> keep);
    }
}

std::unique_ptr<Node> leaf(const std::array<uint8_t, 16>& bits, uint8_t cidr, Peer* peer) {
    auto n = std::make_unique<Node>();
    n->bits = bits;
    n->cidr = cidr;
    n->peer = peer;
    return n;
}

// Drops prefixes of `peer` below `slot`, then folds nodes left without a
// peer and with fewer than two children.
void prune(std::unique_ptr<Node>& slot, const Peer* peer) {
    if (!slot) return;
    // Children go first, so that this node is judged by what is left below it.
    prune(slot->child[0], peer);
    prune(slot->child[1], peer);
    if (peer == nullptr || slot->peer == peer) slot->peer = nullptr;
    if (slot->peer) return;
    if (slot->child[0] && slot->child[1]) return;
    // The only child moves up into this slot. With no child at all, child[1] is null and the slot
    // becomes empty.
    auto next = std::move(slot->child[slot->child[0] ? 0 : 1]);
    slot = std::move(next);
}

// Nodes do not store their family, so it is passed down from the root. A prefix is reported before
// the longer ones below it; the callback must not change the trie during the walk.
void visit(const Node* n, const Peer* peer, int family, const std::function<void(const IpPrefix&)>& f) {
    if (!n) return;
    if (n->peer == peer) {
        IpPrefix p;
        p.family = family;
        p.addr = n->bits;
        p.cidr = n->cidr;
        f(p);
    }
    visit(n->child[0].get(), peer, family, f);
    visit(n->child[1].get(), peer, family, f);
}

}  // namespace

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    IpPrefix p;
    std::string host(text.substr(0, text.find('/')));
    unsigned maxBits;
    if (host.find(':') != std::string::npos) {
        p.family = AF_INET6;
        maxBits = 128;
    } else {
        p.family = AF_INET;
        maxBits = 32;
    }
    if (inet_pton(p.family, host.c_str(), p.addr.data()) != 1) return std::nullopt;
    unsigned cidr = maxBits;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cidr);
        if (ec != std::errc() || end != digits.data() + digits.size() || cidr > maxBits) return std::nullopt;
    }
    p.cidr = static_cast<uint8_t>(cidr);
    maskTo(p.addr, cidr);
    return p;
}

std::string IpPrefix::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, addr.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(cidr);
}

AllowedIps::AllowedIps() = default;
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const IpPrefix& prefix, Peer* peer) {
    std::unique_ptr<Node>* slot = prefix.family == AF_INET ? &root4_ : &root6_;
    const auto& key = prefix.addr;
    const uint8_t cidr = prefix.cidr;
    while (*slot) {
        Node& n = **slot;
        unsigned common = commonBits(n.bits, key, std::min(n.cidr, cidr));
        // The node's prefix covers the new one. At equal length only the peer changes, which also
        // turns a fork into a real entry; otherwise n.cidr is below cidr, so the bit read next
        // lies within the key.
        if (common == n.cidr) {
            if (n.cidr == cidr) {
                n.peer = peer;
                return;
            }
            slot = &n.child[bitAt(key, n.cidr)];
            continue;
        }
        if (common == cidr) {  // the new prefix sits above this node
            auto above = leaf(key, cidr, peer);
            int side = bitAt(n.bits, cidr);
            above->child[side] = std::move(*slot);
            *slot = std::move(above);
            return;
        }
        auto fork = leaf(key, static_cast<uint8_t>(common), nullptr);
        maskTo(fork->bits, common);
        int oldSide = bitAt(n.bits, common);
        fork->child[oldSide] = std::move(*slot);
        fork->child[1 - oldSide] = leaf(key, cidr, peer);
        *slot = std::move(fork);
        return;
    }
    *slot = leaf(key, cidr, peer);
}

void AllowedIps::removePeer(const Peer* peer) {
    // A null peer would make prune drop every prefix.
    if (!peer) return;
    prune(root4_, peer);
    prune(root6_, peer);
}

void AllowedIps::clear() {
    root4_.reset();
    root6_.reset();
}

Peer* AllowedIps::lookup(std::span<const uint8_t> addr) const {
    std::array<uint8_t, 16> key{};
    const Node* n;
    if (addr.size() == 4) {
        n = root4_.get();
    } else if (addr.size() == 16) {
        n = root6_.get();
    } else {
        return nullptr;
    }
    std::copy(addr.begin(), addr.end(), key.begin());
    const unsigned maxBits = static_cast<unsigned>(addr.size() * 8);
    Peer* best = nullptr;
    while (n && commonBits(n->bits, key, n->cidr) == n->cidr) {
        if (n->peer) best = n->peer;
        // A host prefix has no further bit to branch on; for IPv6, bit 128 would be read past the
        // key.
        if (n->cidr >= maxBits) break;
        n = n->child[bitAt(key, n->cidr)].get();
    }
    return best;
}

void AllowedIps::forEach(const Peer* peer, const std::function<void(const IpPrefix&)>& f) const {
    visit(root4_.get(), peer, AF_INET, f);
    visit(root6_.get(), peer, AF_INET6, f);
}

}  // namespace velmora::wg
