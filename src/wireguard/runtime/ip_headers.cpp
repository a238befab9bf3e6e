/*
 * Finds the transport header by reading the version nibble, then either the IPv4 header length or
 * the chain of IPv6 next-header values. Sizes are checked before the bytes they cover are read. A
 * later fragment is reported with offset 0, since there is no transport header to point at.
 */
#include "wireguard/runtime/ip_headers.h"

namespace velmora::wg {
namespace {

constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kAuthentication = 51, kDestinationOptions = 60;
constexpr int kMaxExtensionHeaders = 8;

uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<TransportHeader> transportHeaderOf(std::span<const uint8_t> p) {
    if (p.empty()) return std::nullopt;
    TransportHeader t;
    t.version = p[0] >> 4;
    if (t.version == 4) {
        const size_t header = size_t(p[0] & 0x0f) * 4;
        if (p.size() < 20 || header < 20 || header > p.size()) return std::nullopt;
        const uint16_t frag = loadBe16(p.data() + 6);
        t.protocol = p[9];
        // The mask leaves out the don't-fragment bit: 0x4000 alone is a whole packet, 0x2000 a
        // first fragment, 0x00b9 a later one.
        t.fragment = (frag & 0x3fff) != 0;  // more fragments, or an offset
        t.laterFragment = (frag & 0x1fff) != 0;
        t.offset = t.laterFragment ? 0 : header;
        t.addressOffset = 12, t.addressBytes = 4;
        return t;
    }
    if (t.version != 6 || p.size() < 40) return std::nullopt;
    t.addressOffset = 8, t.addressBytes = 16;
    uint8_t next = p[6];
    size_t at = 40;
    // After eight extension headers the ninth round can still find the transport header; a ninth
    // extension header ends the loop with nothing.
    for (int level = 0; level <= kMaxExtensionHeaders; ++level) {
        size_t length;
        switch (next) {
        case kHopByHop:
        case kRouting:
        case kDestinationOptions:
            if (p.size() < at + 2) return std::nullopt;
            // The length byte counts 8-byte units past the first: 1 gives 16 bytes.
            length = (size_t(p[at + 1]) + 1) * 8;
            break;
        case kAuthentication:
            if (p.size() < at + 2) return std::nullopt;
            // This header counts 4-byte units less two instead: 4 gives 24 bytes.
            length = (size_t(p[at + 1]) + 2) * 4;
            break;
        case kFragment: {
            if (p.size() < at + 8) return std::nullopt;
            const uint16_t frag = loadBe16(p.data() + at + 2);
            t.fragment = true;
            if ((frag & 0xfff8) != 0) {  // an offset: no transport header here
                t.laterFragment = true;
                t.protocol = p[at];
                return t;
            }
            length = 8;
            break;
        }
        default:
            t.protocol = next;
            t.offset = at;
            return t;
        }
        next = p[at];
        at += length;
    }
    return std::nullopt;
}

}  // namespace velmora::wg
