/*
 * Orders destination addresses by pairing each with the source address the system would use
 * towards it. orderDestinations parses each text, asks the probe for a source and sorts the pairs
 * with preferred, which tries its rules in turn until one decides. Addresses are held as 16 bytes,
 * IPv4 in mapped form, so one policy table and one prefix test serve both families.
 */
#include "dns/address_order.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/unique_fd.h"

namespace velmora::dns {
namespace {

using Ip6 = std::array<uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

std::optional<Ip6> parseIp(const std::string& text) {
    Ip6 ip{};
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip.data() + 12, &v4, 4);
        return ip;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
    return std::nullopt;
}

bool isV4Mapped(const Ip6& ip) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip.data(), prefix, 12) == 0;
}

// Compares from the most significant bit down: bit 10 is byte 1 with mask 0x20. With bits 0 the
// loop does not run and the result is true, which is how the last policy row matches every
// address.
bool hasPrefix(const Ip6& ip, const Ip6& prefix, int bits) {
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, mask = 0x80 >> (i % 8);
        if ((ip[byte] & mask) != (prefix[byte] & mask)) return false;
    }
    return true;
}

struct Policy {
    Ip6 prefix;
    int bits;
    int precedence;
    int label;
};

// The default policy table, longest prefixes first so the first match wins.
const std::array<Policy, 9>& policyTable() {
    // Built once, on first use. The literals must be valid addresses, because the parse results
    // are dereferenced without a test. IPv4 addresses land on the 96-bit ffff row, with precedence
    // 35 and label 4.
    static const std::array<Policy, 9> table = {{
        {*parseIp("::1"), 128, 50, 0},
        {*parseIp("::ffff:0:0"), 96, 35, 4},
        {*parseIp("::"), 96, 1, 3},
        {*parseIp("2001::"), 32, 5, 5},
        {*parseIp("2002::"), 16, 30, 2},
        {*parseIp("3ffe::"), 16, 1, 12},
        {*parseIp("fec0::"), 10, 1, 11},
        {*parseIp("fc00::"), 7, 3, 13},
        {*parseIp("::"), 0, 40, 1},
    }};
    return table;
}

const Policy& policyOf(const Ip6& ip) {
    for (const auto& p : policyTable())
        if (hasPrefix(ip, p.prefix, p.bits)) return p;
    // Not reached while the table ends with its 0-bit row; it gives the function a result on every
    // path.
    return policyTable().back();
}

// Scopes of RFC 4291 / RFC 6724 section 3.2.
constexpr int kScopeLinkLocal = 0x2;
constexpr int kScopeSiteLocal = 0x5;
constexpr int kScopeGlobal = 0xe;

int scopeOf(const Ip6& ip) {
    if (isV4Mapped(ip)) {
        // 127/8 and 169.254/16 count as link-local, everything else global.
        if (ip[12] == 127 || (ip[12] == 169 && ip[13] == 254)) return kScopeLinkLocal;
        return kScopeGlobal;
    }
    if (ip[0] == 0xff) return ip[1] & 0x0f;  // multicast carries its scope
    static const Ip6 loopback = *parseIp("::1");
    if (ip == loopback) return kScopeLinkLocal;
    // The top ten bits decide: fe80 to febf is link-local, and fec0 to feff on the next line is
    // site-local. Addresses in fc00::/7 match neither and count as global.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return kScopeLinkLocal;
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0xc0) return kScopeSiteLocal;
    return kScopeGlobal;
}

// Counts equal leading bits, stopping at the first difference or at limit: 2001:db8:: and
// 2001:db9:: give 31.
int commonPrefixBits(const Ip6& a, const Ip6& b, int limit) {
    int n = 0;
    while (n < limit && hasPrefix(a, b, n + 1)) ++n;
    return n;
}

struct Candidate {
    std::string text;
    std::optional<Ip6> dest;
    std::optional<Ip6> source;
};

// True when `a` is preferred over `b`.
bool preferred(const Candidate& a, const Candidate& b) {
    // Two texts that are not addresses compare as equal, so they keep their order among
    // themselves.
    if (!a.dest || !b.dest) return a.dest && !b.dest;
    // Rule 1: avoid unusable destinations.
    if (a.source.has_value() != b.source.has_value()) return a.source.has_value();
    // Both lack a source here, since a mismatch was settled just above, and the remaining rules
    // cannot be applied without one.
    if (!a.source) return false;
    const Ip6 &da = *a.dest, &db = *b.dest, &sa = *a.source, &sb = *b.source;
    // Rule 2: prefer matching scope.
    bool scopeA = scopeOf(da) == scopeOf(sa), scopeB = scopeOf(db) == scopeOf(sb);
    if (scopeA != scopeB) return scopeA;
    // Rule 5: prefer matching label.
    bool labelA = policyOf(da).label == policyOf(sa).label, labelB = policyOf(db).label == policyOf(sb).label;
    // For destination 2600::1, a source 2600::2 has label 1 like the destination and matches; a
    // 2002:: source has label 2 and does not.
    if (labelA != labelB) return labelA;
    // Rule 6: prefer higher precedence.
    if (policyOf(da).precedence != policyOf(db).precedence)
        return policyOf(da).precedence > policyOf(db).precedence;
    // Rule 8: prefer smaller scope.
    if (scopeOf(da) != scopeOf(db)) return scopeOf(da) < scopeOf(db);
    // Rule 9: longest matching prefix, IPv6 only, within the 64-bit prefix.
    if (!isV4Mapped(da) && !isV4Mapped(db)) {
        int pa = commonPrefixBits(sa, da, 64), pb = commonPrefixBits(sb, db, 64);
        if (pa != pb) return pa > pb;
    }
    // Rule 10: leave the order unchanged.
    return false;
}

}  // namespace

std::optional<std::string> probeSourceAddress(const std::string& destination) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Both pointers view the same zeroed storage. The branch whose parse succeeds sets the family
    // and length that socket and connect then use.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Any port serves: connecting a UDP socket only picks a route.
    if (inet_pton(AF_INET, destination.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, destination.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        len = sizeof *v6;
    } else {
        return std::nullopt;
    }
    UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A failed connect, as when there is no route, gives none, and rule 1 then ranks the address
    // behind those with a source.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = local.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (!inet_ntop(local.ss_family, addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

std::vector<std::string> orderDestinations(std::vector<std::string> addresses, const SourceProbe& probe) {
    std::vector<Candidate> candidates;
    candidates.reserve(addresses.size());
    for (auto& text : addresses) {
        auto dest = parseIp(text);
        // dest was parsed before this move; from here on the text is read from c.text.
        Candidate c{std::move(text), dest, std::nullopt};
        if (c.dest) {
            auto source = probe(c.text);
            // A source text that does not parse leaves the candidate without a source, the same as
            // no route.
            if (source) c.source = parseIp(*source);
        }
        candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(), preferred);
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (auto& c : candidates) out.push_back(std::move(c.text));
    return out;
}

}  // namespace velmora::dns
