// TUN offloads. With IFF_VNET_HDR every packet on a TUN descriptor carries a
// virtio_net_hdr, and TUNSETOFFLOAD lets the kernel hand over TCP
// super-segments of up to 64 KiB (TSO), and UDP ones (USO) where it has
// them, with the checksum left to us. Reads
// are split here into packets of the MSS the kernel chose, with complete
// checksums; runs of decrypted TCP segments of one flow are coalesced into
// one super-segment for writing. Both kernel stacks then handle one packet
// where they handled dozens: that, not crypto, is the cost of a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::wg::offload {

// The kernel's struct virtio_net_hdr (linux/virtio_net.h cannot be included
// from C++: it names a member `class`). Host byte order, as TUN uses it
// unless told otherwise.
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t hdrLen, gsoSize, csumStart, csumOffset;
};
constexpr size_t kVnetHdrSize = 10;
static_assert(sizeof(VnetHeader) == kVnetHdrSize);
constexpr uint8_t kVnetNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

// The Internet checksum's ones'-complement sum (not folded, not inverted)
// of `bytes`, added to `acc`. Parts summed separately must have even
// lengths except the last.
uint64_t checksumAdd(std::span<const uint8_t> bytes, uint64_t acc);
uint16_t checksumFold(uint64_t acc);  // folded to 16 bits, in memory byte order
// checksumAdd without vector instructions, as it runs on processors
// without AVX2 (public so that both ways are tested everywhere).
uint64_t checksumAddPortable(std::span<const uint8_t> bytes, uint64_t acc);
// Copies `from` to `to` and returns checksumAdd(from, acc), in one pass.
uint64_t copyWithChecksum(uint8_t* to, std::span<const uint8_t> from, uint64_t acc);

// Splits one frame read from TUN (virtio header + packet) into IP packets:
// TCP super-segments into MSS packets, UDP super-segments (an application's
// UDP_SEGMENT send, IPv4 or IPv6) into their datagrams.
class TsoSplitter {
public:
    // Takes a frame; the splitter refers to it (and may fix its checksum in
    // place) until it is empty again. False for a malformed frame or one
    // of a kind this splitter does not handle (dropped by the caller).
    bool load(std::span<uint8_t> frame);
    bool empty() const { return packet_.empty(); }
    // Writes the next packet to `out` and returns its length; 0 when `out`
    // is too small (the packet is dropped then).
    size_t next(std::span<uint8_t> out);

private:
    std::span<uint8_t> packet_;  // empty when done
    bool segmented_ = false;
    bool udp_ = false;  // a UDP super-segment: no sequence numbers or flags to fix
    size_t l3Len_ = 0, headerLen_ = 0, mss_ = 0, offset_ = 0;
    unsigned index_ = 0;
};

// One write to TUN: the virtio header, a header block (for a coalesced
// run: the first packet's IP and TCP headers, fixed up) and the payloads.
struct CoalescedRun {
    size_t count = 0;  // packets taken from the input
    uint8_t vnet[kVnetHdrSize] = {};
    uint8_t headers[120] = {};  // IPv6 (40) + TCP with options (60) at most
    size_t headerLen = 0;       // 0: write the packet as it is
    bool udp = false;           // a run of UDP datagrams (USO) rather than TCP
};

// Looks at packets[0..] and fills `run` with how to write the longest
// prefix that forms one super-segment (at most `maxSegments` packets, at
// most 64 KiB): TCP segments of one flow in sequence, or, with `mergeUdp`,
// UDP datagrams of one flow of one size (the last may be shorter); a
// single packet when nothing merges. Every merged packet's checksums are
// verified first, so merging cannot hide a corrupt one from the kernel.
void coalesce(std::span<const std::span<const uint8_t>> packets, size_t maxSegments, CoalescedRun& run,
              bool mergeUdp = true);

}  // namespace velmora::wg::offload
