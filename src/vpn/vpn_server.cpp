/*
 * Derives from a listed location the label to show and the IPv4 endpoint to connect to. EndpointV4
 * calls ipv4, which takes the host from Domain and either uses it as a literal, refuses an IPv6
 * endpoint or asks the lookup passed in. Nothing is cached: each call parses Endpoint afresh, and
 * a host name is looked up again.
 */
#include "vpn/vpn_server.h"

#include <arpa/inet.h>

#include <cstdio>

#include <fmt/format.h>

#include "dns/dot_query.h"
#include "platform/terminal_safe.h"

namespace velmora::vpn {
namespace {

bool isIPv4Literal(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// "[v6]:port", or a bare IPv6 address with or without ":port" behind it.
bool isIPv6Endpoint(const std::string& endpoint) {
    // The bracket alone decides; what stands inside is not checked.
    if (!endpoint.empty() && endpoint.front() == '[') return true;
    in6_addr a{};
    if (inet_pton(AF_INET6, endpoint.c_str(), &a) == 1) return true;
    // With "2001:db8::1:51820" the whole text does not parse, as a group has at most four digits;
    // cut at the last colon, "2001:db8::1" does.
    const size_t last = endpoint.rfind(':');
    return last != std::string::npos && inet_pton(AF_INET6, endpoint.substr(0, last).c_str(), &a) == 1;
}

}  // namespace

IPv4Lookup dotIPv4Lookup() {
    return [](const std::string& host) { return GetIPv4FromDomain(host); };
}

std::string Vpnserver::NamePretty() const {
    if (Connected) return fmt::format("{} {} \u2705", Flag, Name);
    return fmt::format("{} {}", Flag, Name);
}

std::string Vpnserver::Domain() const { return Endpoint.substr(0, Endpoint.find(':')); }

std::string Vpnserver::port() const {
    const size_t first = Endpoint.find(':');
    if (first == std::string::npos) return {};
    const size_t second = Endpoint.find(':', first + 1);
    return Endpoint.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

Result<std::string> Vpnserver::ipv4(const IPv4Lookup& lookup) const {
    const std::string host = Domain();
    // A literal has no A record: looking it up would end in "No IP".
    if (isIPv4Literal(host)) return host;
    // The test needs the full Endpoint: Domain cuts at the first colon, so for "2001:db8::1" host
    // is just "2001", which must not be looked up.
    Result<std::vector<std::string>> addresses =
        isIPv6Endpoint(Endpoint)
            ? Result<std::vector<std::string>>(Error(fmt::format(
                  "VPN endpoint {} is an IPv6 address; the tunnel needs an IPv4 endpoint", Endpoint)))
            : lookup(host);
    if (!addresses) {
        std::fputs(fmt::format("ERROR: {}\n", terminalSafe(addresses.message())).c_str(), stdout);
        std::fflush(stdout);
        // Marked as reported because the line above has printed it; the caller should not print it
        // twice.
        return Error::alreadyReported(addresses.message());
    }
    if (addresses.value().empty()) return Error("No IP");
    return addresses.value().front();
}

Result<Vpnserver::ResolvedEndpoint> Vpnserver::EndpointV4(const IPv4Lookup& lookup) const {
    Result<std::string> address = ipv4(lookup);
    if (!address) return address.error();
    // Both fields come from one lookup, so they name the same address even if the host has
    // several.
    return ResolvedEndpoint{fmt::format("{}:{}", address.value(), port()), address.value()};
}

}  // namespace velmora::vpn
