// Destination address selection (RFC 6724, section 6) for the addresses of
// one host lookup.
//
// Implemented: rule 1 (avoid unusable destinations: no route, so no
// source address), rule 2 (prefer matching scope), rule 5 (prefer matching
// label), rule 6 (prefer higher precedence), rule 8 (prefer smaller scope),
// rule 9 (longest matching prefix, IPv6 pairs only and at most 64 bits, as
// common practice restricts it so IPv4 round robin survives) and rule 10
// (otherwise keep the answer order), with the default policy table of
// section 2.1. Rules 3 (deprecated source), 4 (home address) and 7 (native
// transport) need interface state we do not read, so they never decide.
//
// Source addresses come from a probe: a UDP socket connected to the
// destination (connect sends no packet), read back with getsockname.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::dns {

// The source address the system would use towards `destination`, or none
// when it has no route there.
using SourceProbe = std::function<std::optional<std::string>(const std::string& destination)>;

// The kernel's choice, by a connected UDP socket.
std::optional<std::string> probeSourceAddress(const std::string& destination);

// `addresses` (IP texts) sorted most preferred first; stable, so equal
// candidates keep their answer order. Texts that are not IP addresses go
// last, unchanged.
std::vector<std::string> orderDestinations(std::vector<std::string> addresses,
                                           const SourceProbe& probe = probeSourceAddress);

}  // namespace velmora::dns
