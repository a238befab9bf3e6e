// Where the transport header of an IP packet read from TUN lies: past the
// IPv4 options, or past the IPv6 extension headers (hop-by-hop, routing,
// fragment, destination options, authentication). Fragments are told apart,
// since only a datagram's first fragment carries the ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::wg {

struct TransportHeader {
    int version = 0;         // 4 or 6
    uint8_t protocol = 0;    // the upper-layer protocol (TCP 6, UDP 17...)
    // Where its header starts (0 for a later fragment); may lie at or past
    // the end of a truncated packet: callers check what they read.
    size_t offset = 0;
    bool fragment = false;   // part of a fragmented datagram
    bool laterFragment = false;  // a fragment past the first: no transport header
    // The source and destination addresses (4 or 16 bytes each, in a row).
    size_t addressOffset = 0, addressBytes = 0;
};

// The transport header of an IPv4 or IPv6 packet; nothing when the fixed
// header is missing or malformed or the extension headers run past the
// packet (or past a few levels, more than any real packet carries).
std::optional<TransportHeader> transportHeaderOf(std::span<const uint8_t> packet);

}  // namespace velmora::wg
