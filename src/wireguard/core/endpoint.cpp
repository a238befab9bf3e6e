// Endpoint: a numeric UDP address, parsed from and printed as "host:port".
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "wireguard/core/core.h"

namespace velmora::wg {

namespace {

std::optional<uint16_t> parsePort(std::string_view s) {
    // Five digits hold the largest port, so "00080" still parses as 80 while "000080" is refused
    // on length alone.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the last character, or "80x" would pass as 80; "70000" parses in
    // full and falls to the range check.
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// An interface index in decimal, or the index of the interface so named.
std::optional<uint32_t> scopeId(const std::string& scope) {
    if (scope.empty()) return std::nullopt;
    uint32_t id = 0;
    auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), id);
    // A fully decimal scope is taken as it is, without asking whether such an interface exists;
    // "3com" stops after the 3 and is looked up as a name instead.
    if (ec == std::errc() && p == scope.data() + scope.size()) return id;
    // IF_NAMESIZE counts the terminating NUL, so a name this long cannot belong to an interface.
    if (scope.size() >= IF_NAMESIZE) return std::nullopt;
    id = if_nametoindex(scope.c_str());
    if (id == 0) return std::nullopt;
    return id;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view hostPort) {
    Endpoint e;
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        // The length test runs before the index, so "[::1]" (close 4, size 5) is refused without
        // reading past the end.
        if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
            return std::nullopt;
        std::string host(hostPort.substr(1, close - 1));
        auto port = parsePort(hostPort.substr(close + 2));
        if (!port) return std::nullopt;
        std::optional<std::string> scope;
        // inet_pton takes no zone suffix, so "fe80::1%eth0" is split into the address and "eth0".
        // An empty suffix still sets scope, and scopeId then refuses it.
        if (auto pct = host.find('%'); pct != std::string::npos) {
            scope = host.substr(pct + 1);
            host.resize(pct);
        }
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(*port);
        if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
        if (scope) {
            auto id = scopeId(*scope);
            if (!id) return std::nullopt;
            sa.sin6_scope_id = *id;
        }
        std::memcpy(&e.addr, &sa, sizeof sa);
        e.len = sizeof sa;
        return e;
    }
    // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which the IPv4
    // inet_pton rejects. Host names fail there too, since nothing is resolved.
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(hostPort.substr(0, colon));
    auto port = parsePort(hostPort.substr(colon + 1));
    if (!port) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(*port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    std::memcpy(&e.addr, &sa, sizeof sa);
    e.len = sizeof sa;
    return e;
}

std::string Endpoint::text() const {
    char buf[INET6_ADDRSTRLEN + 16] = {};
    if (addr.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
        std::string host(buf);
        if (sa->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += "%";
            // The interface may be gone by now; the bare number printed instead is a form that
            // parse accepts.
            host += if_indextoname(sa->sin6_scope_id, name) ? std::string(name) : std::to_string(sa->sin6_scope_id);
        }
        return "[" + host + "]:" + std::to_string(ntohs(sa->sin6_port));
    }
    return "";
}

// Compares fields and not raw bytes, so the IPv6 flow information plays no part. `local` counts:
// equal remote addresses with different `local` values are different endpoints.
bool Endpoint::operator==(const Endpoint& o) const {
    if (addr.ss_family != o.addr.ss_family) return false;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&o.addr);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr && local == o.local;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.addr);
        return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 && local == o.local;
    }
    // With neither IP family set, only the stored length is compared.
    return len == o.len;
}

}  // namespace velmora::wg
