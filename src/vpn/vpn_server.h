// A VPN server location as the service lists it, and the values derived
// from it: display label, endpoint host and port, resolved IPv4 endpoint.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::vpn {

// Gives the IPv4 addresses of a host name in answer order (the A lookup
// over DNS over TLS in production; a stand-in in tests).
using IPv4Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The production lookup: A records over DNS over TLS.
IPv4Lookup dotIPv4Lookup();

// A plain value: every operation works on the record as it is.
struct Vpnserver {  // NOLINT(readability-identifier-naming): the record's established name
    std::string Endpoint;      // "host:port"
    std::string Flag;          // read only by NamePretty
    std::string Name;          // printed by `vpn list`, matched by `vpn start`
    std::string DNS1;          // carried, unused
    std::string DNS2;          // carried, unused
    std::string ClientConfig;  // carried, unused
    bool Connected = false;    // read only by NamePretty

    // "flag name", with " ✅" when connected.
    std::string NamePretty() const;
    // The text before the first colon of Endpoint (all of it without one).
    std::string Domain() const;
    // The text between the first and the second colon; empty without one.
    std::string port() const;

    // The first IPv4 address of Domain(). An IPv4 literal is used as it
    // stands; an IPv6 endpoint is an error. A failed lookup (and that IPv6
    // error) is written as "ERROR: %v" to standard output and returned as
    // an already-reported error; a lookup with no address gives the error
    // "No IP", which the caller reports.
    Result<std::string> ipv4(const IPv4Lookup& lookup = dotIPv4Lookup()) const;

    struct ResolvedEndpoint {
        std::string endpoint;  // "a.b.c.d:port"
        std::string address;   // "a.b.c.d"
    };
    // The endpoint with its host replaced by ipv4(); ipv4()'s error.
    Result<ResolvedEndpoint> EndpointV4(const IPv4Lookup& lookup = dotIPv4Lookup()) const;
};

}  // namespace velmora::vpn
