// TUN offload helpers: super-segments split into packets with correct
// lengths, sequence numbers, flags and checksums (checked against a
// textbook 16-bit checksum), and runs of segments coalesced back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wireguard/runtime/tun_offload.h"

namespace velmora::wg::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// The textbook Internet checksum sum over big-endian 16-bit words, folded.
uint16_t referenceSum(const Bytes& b) {
    uint32_t acc = 0;
    // An odd last byte counts as the high half of a word with a zero low half, as the Internet
    // checksum pads it. The 32-bit accumulator cannot overflow here: the longest input is 65539
    // bytes, 32770 words of at most 0xffff each, which stays below 2^32.
    for (size_t i = 0; i < b.size(); i += 2) acc += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

// Rebuilds the pseudo-header (addresses, protocol 6, TCP length) in front of the segment and sums
// it with the stored checksum left in place. A correct checksum is the complement of the rest, so
// the total folds to 0xffff. The same 4-byte tail serves IPv6, whose wider length and next-header
// fields only add zero words.
bool tcpChecksumOk(const Bytes& p) {
    const bool v4 = (p[0] >> 4) == 4;
    // The low nibble of the first byte counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. IPv6
    // is taken to have no extension headers.
    const size_t l3 = v4 ? size_t(p[0] & 15) * 4 : 40;
    const size_t tcpLen = p.size() - l3;
    Bytes pseudo = v4 ? Bytes(p.begin() + 12, p.begin() + 20) : Bytes(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(tcpLen >> 8), uint8_t(tcpLen)});
    pseudo.insert(pseudo.end(), p.begin() + long(l3), p.end());
    return referenceSum(pseudo) == 0xffff;
}

// Works like the TCP check with protocol 17, but also refuses a stored checksum of zero.
bool udpChecksumOk(const Bytes& p) {
    const bool v4 = (p[0] >> 4) == 4;
    const size_t l3 = v4 ? 20 : 40;
    const size_t udpLen = p.size() - l3;
    Bytes pseudo = v4 ? Bytes(p.begin() + 12, p.begin() + 20) : Bytes(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 17, uint8_t(udpLen >> 8), uint8_t(udpLen)});
    pseudo.insert(pseudo.end(), p.begin() + long(l3), p.end());
    return (p[l3 + 6] | p[l3 + 7]) != 0 && referenceSum(pseudo) == 0xffff;  // zero would mean "no checksum"
}

// The sum includes the header's own checksum field, so an intact header folds to 0xffff. Only the
// first 20 bytes are read, so a whole packet can be passed in as long as it has no IP options.
bool ipv4ChecksumOk(const Bytes& p) { return referenceSum(Bytes(p.begin(), p.begin() + 20)) == 0xffff; }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A TCP packet (IPv4 or IPv6, TCP header with a 12-byte timestamp option)
// carrying `payload`, with valid checksums.
Bytes tcpPacket(int version, uint32_t seq, const Bytes& payload, uint8_t flags, uint16_t srcPort = 40000) {
    const size_t l3 = version == 4 ? 20 : 40, tcpHeader = 32;
    Bytes p(l3 + tcpHeader + payload.size(), 0);
    const size_t total = p.size();
    if (version == 4) {
        p[0] = 0x45;
        p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
        // The IPv4 id 0x1234 is the base from which the split test expects the packets' ids to
        // count up.
        p[4] = 0x12, p[5] = 0x34;
        p[6] = 0x40;  // DF
        p[8] = 64, p[9] = 6;
        const uint8_t addrs[8] = {10, 77, 0, 1, 10, 77, 0, 2};
        std::memcpy(&p[12], addrs, 8);
        // Bytes 10 and 11 are still zero at this point, as the sum requires; the complement is
        // stored only afterwards.
        const uint16_t c = uint16_t(~referenceSum(Bytes(p.begin(), p.begin() + 20)));
        p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    } else {
        p[0] = 0x60;
        p[4] = uint8_t((total - 40) >> 8), p[5] = uint8_t(total - 40);
        p[6] = 6, p[7] = 64;
        // The addresses are fd00::1 and fd00::2; all bytes not set here stay zero from the
        // constructor.
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    }
    uint8_t* t = &p[l3];
    t[0] = uint8_t(srcPort >> 8), t[1] = uint8_t(srcPort), t[2] = 0x14, t[3] = 0x51;
    t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
    t[8] = 0, t[9] = 0, t[10] = 0x10, t[11] = 0x01;  // ack
    // The data offset is the high nibble in 32-bit words: 8 * 4 = 32 bytes, the 20-byte base
    // header plus the 12 option bytes below.
    t[12] = 8 << 4, t[13] = flags, t[14] = 0x01, t[15] = 0xf5;
    // Two no-op bytes pad the 10-byte timestamp option (kind 8, value 7, echo 9) to a multiple of
    // four.
    const uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    std::memcpy(t + 20, timestamps, 12);
    std::memcpy(t + 32, payload.data(), payload.size());
    Bytes pseudo = version == 4 ? Bytes(p.begin() + 12, p.begin() + 20) : Bytes(p.begin() + 8, p.begin() + 40);
    const size_t tcpLen = total - l3;
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(tcpLen >> 8), uint8_t(tcpLen)});
    pseudo.insert(pseudo.end(), p.begin() + long(l3), p.end());
    // Must come after the ports, flags, options and payload are all written, and while the
    // checksum field itself is still zero.
    const uint16_t c = uint16_t(~referenceSum(pseudo));
    t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
    return p;
}

// Stepping by 7 gives a pattern that repeats only after 256 bytes. A piece cut at the wrong place
// therefore shows up: bytes 1380 apart differ by 9660 mod 256 = 188.
Bytes payloadOf(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// A virtio header asking for segmentation (checksum from the transport
// header at `l3`, `l4Header` bytes long, field at `csumOffset`), then `packet`.
Bytes gsoFrame(uint8_t type, size_t l3, size_t l4Header, uint16_t csumOffset, uint16_t segment, const Bytes& packet) {
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gsoType = type;
    h.hdrLen = uint16_t(l3 + l4Header);
    h.gsoSize = segment;
    // The checksum start counts from the first byte of the IP packet, not from the virtio header
    // in front of it.
    h.csumStart = uint16_t(l3);
    h.csumOffset = csumOffset;
    Bytes frame(kVnetHdrSize);
    // Copying the struct as it lies in memory leaves its 16-bit fields in host byte order, unlike
    // the packet fields, which are written high byte first.
    std::memcpy(frame.data(), &h, kVnetHdrSize);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

// A TSO frame as the kernel hands it over: virtio header + super-segment
// whose TCP checksum field holds junk (the splitter recomputes it).
Bytes tsoFrame(int version, uint32_t seq, const Bytes& payload, uint16_t mss, uint8_t flags) {
    Bytes packet = tcpPacket(version, seq, payload, flags);
    const size_t l3 = version == 4 ? 20 : 40;
    packet[l3 + 16] = 0xde, packet[l3 + 17] = 0xad;
    // 32 is the TCP header with its options, and 16 is the place of the checksum field within it,
    // so hdrLen becomes 52 for IPv4 and 72 for IPv6.
    return gsoFrame(version == 4 ? kGsoTcpV4 : kGsoTcpV6, l3, 32, 16, mss, packet);
}

// Loads one frame and drains the splitter until it is empty, returning each packet as its own
// copy. The expectations inside are not fatal, so callers assert the packet count before indexing
// into the result.
std::vector<Bytes> splitAll(Bytes frame) {
    TsoSplitter s;
    EXPECT_TRUE(s.load(frame));
    std::vector<Bytes> out;
    // The buffer is reused for every packet and only its first n bytes are kept. 2048 is ample:
    // the largest packet in these tests is 40 + 32 + 1380 = 1452 bytes.
    Bytes buf(2048);
    while (!s.empty()) {
        size_t n = s.next(buf);
        EXPECT_GT(n, 0u);
        out.emplace_back(buf.begin(), buf.begin() + long(n));
    }
    return out;
}

// The IP header of the `index`th packet split from a super-segment: its
// own length, for IPv4 the id counted on and a valid header checksum.
void expectIpHeaderOfSegment(const Bytes& p, size_t id, size_t index) {
    if ((p[0] >> 4) == 4) {
        EXPECT_EQ(size_t(p[2]) << 8 | p[3], p.size()) << index;
        EXPECT_EQ(size_t(p[4]) << 8 | p[5], id) << index;
        EXPECT_TRUE(ipv4ChecksumOk(p)) << index;
    } else {
        EXPECT_EQ((size_t(p[4]) << 8 | p[5]) + 40, p.size()) << index;
    }
}

// The parameter is the IP version, 4 or 6, so each TEST_P body runs once for either header layout.
class SplitTest : public ::testing::TestWithParam<int> {};

// The block-wise sums against the textbook loop: every length around the
// 32-byte blocks and the tails, all-ones data (the most carries), random
// data, and a sum carried in from an earlier part.
TEST(Checksum, BlockSumsAndCopyMatchTheTextbookSum) {
    uint32_t seed = 7;
    auto nextByte = [&seed] {
        seed = seed * 1103515245 + 12345;
        // The fixed seed makes each run use the same bytes. The byte is taken from bits 16 to 23
        // because the lowest bits of such a generator repeat after very few steps.
        return uint8_t(seed >> 16);
    };
    for (bool ones : {true, false}) {
        for (size_t n : {0, 1, 2, 3, 7, 8, 31, 32, 33, 63, 64, 95, 100, 1379, 1420, 65535}) {
            Bytes data(n);
            for (auto& b : data) b = ones ? 0xff : nextByte();
            const Bytes prefix = {0xfe, 0xdc, 0xba, 0x98};  // even: may go first
            Bytes whole = prefix;
            whole.insert(whole.end(), data.begin(), data.end());
            const uint16_t want = referenceSum(whole);
            // The prefix sum is passed on as the starting value, so the result must equal one sum
            // over prefix and data together. An odd prefix would shift every data byte into the
            // other half of its word.
            const uint64_t carried = checksumAdd(prefix, 0);

            const uint16_t got = checksumFold(checksumAdd(data, carried));
            // The folded value has its two bytes swapped compared with the big-endian reference:
            // the bytes 12 34 alone would give 0x3412 instead of 0x1234. Ones' complement sums in
            // the two byte orders differ only by that swap, so it is undone before comparing.
            EXPECT_EQ(uint16_t(got << 8 | got >> 8), want) << "length " << n << (ones ? " ones" : " random");
            const uint16_t portable = checksumFold(checksumAddPortable(data, carried));
            EXPECT_EQ(uint16_t(portable << 8 | portable >> 8), want) << "portable, length " << n;

            // The buffer has one byte more than the data, a guard that shows a block copy running
            // past the end. With length 0 the guard is all there is.
            Bytes copy(n + 1, 0x55);
            const uint16_t copied = checksumFold(copyWithChecksum(copy.data(), data, carried));
            EXPECT_EQ(uint16_t(copied << 8 | copied >> 8), want) << "copy, length " << n;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), copy.begin())) << "copy, length " << n;
            EXPECT_EQ(copy[n], 0x55) << "wrote past the end, length " << n;
        }
    }
}

TEST_P(SplitTest, SuperSegmentBecomesMssPacketsWithValidHeaders) {
    const int version = GetParam();
    const size_t l3 = version == 4 ? 20 : 40;
    // 5000 bytes at 1380 per segment make three full packets and a last one of 860.
    const Bytes payload = payloadOf(5000, 3);
    const auto packets = splitAll(tsoFrame(version, 0xfffff000, payload, 1380, 0x18 | 0x01));  // ACK PSH FIN
    ASSERT_EQ(packets.size(), 4u);
    size_t offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        const size_t len = i < 3 ? 1380 : 5000 - 3 * 1380;
        ASSERT_EQ(p.size(), l3 + 32 + len);
        expectIpHeaderOfSegment(p, 0x1234 + i, i);
        // The start lies 4096 below 2^32 and the offsets are 0, 1380, 2760 and 4140, so only the
        // last packet wraps, to sequence number 44. The sum is 64 bits wide, and the cast cuts it
        // back.
        EXPECT_EQ(be32(&p[l3 + 4]), uint32_t(0xfffff000 + offset)) << i;  // wraps past 2^32
        EXPECT_EQ(p[l3 + 13], i < 3 ? 0x10 : 0x19) << i;                    // PSH and FIN on the last only
        EXPECT_TRUE(tcpChecksumOk(p)) << i;
        EXPECT_TRUE(std::equal(p.begin() + long(l3 + 32), p.end(), payload.begin() + long(offset)));
        offset += len;
    }
}

// A UDP datagram (IPv4 or IPv6) from `srcPort` to 443 carrying `payload`,
// with valid checksums.
Bytes udpPacket(int version, const Bytes& payload, uint16_t srcPort = 49153) {
    const size_t l3 = version == 4 ? 20 : 40, total = l3 + 8 + payload.size();
    Bytes p(total, 0);
    if (version == 4) {
        // The IPv4 id 0x4000 is the base for the ids the UDP split test expects.
        p[0] = 0x45, p[2] = uint8_t(total >> 8), p[3] = uint8_t(total), p[4] = 0x40, p[5] = 0x00, p[8] = 64, p[9] = 17;
        const uint8_t addrs[8] = {10, 77, 0, 1, 10, 77, 0, 2};
        std::memcpy(&p[12], addrs, 8);
        const uint16_t c = uint16_t(~referenceSum(Bytes(p.begin(), p.begin() + 20)));
        p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    } else {
        p[0] = 0x60, p[4] = uint8_t((total - 40) >> 8), p[5] = uint8_t(total - 40), p[6] = 17, p[7] = 64;
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    }
    uint8_t* u = &p[l3];
    u[0] = uint8_t(srcPort >> 8), u[1] = uint8_t(srcPort), u[2] = 0x01, u[3] = 0xbb;
    // The UDP length covers the 8-byte header as well as the payload.
    u[4] = uint8_t((total - l3) >> 8), u[5] = uint8_t(total - l3);
    std::memcpy(u + 8, payload.data(), payload.size());
    Bytes pseudo = version == 4 ? Bytes(p.begin() + 12, p.begin() + 20) : Bytes(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 17, uint8_t((total - l3) >> 8), uint8_t(total - l3)});
    pseudo.insert(pseudo.end(), p.begin() + long(l3), p.end());
    const uint16_t c = uint16_t(~referenceSum(pseudo));
    u[6] = uint8_t(c >> 8), u[7] = uint8_t(c);
    return p;
}

// A UDP super-segment as an application's UDP_SEGMENT send leaves it: one
// UDP header for the whole, the checksum field holding junk.
Bytes usoFrame(int version, const Bytes& payload, uint16_t segment) {
    Bytes p = udpPacket(version, payload);
    const size_t l3 = version == 4 ? 20 : 40;
    p[l3 + 6] = 0xde, p[l3 + 7] = 0xad;
    // The UDP header is 8 bytes with its checksum at offset 6. The segment size counts payload
    // only, so a full IPv4 datagram is 20 + 8 + segment bytes long.
    return gsoFrame(kGsoUdpL4, l3, 8, 6, segment, p);
}

TEST_P(SplitTest, UdpSuperSegmentBecomesItsDatagrams) {
    const int version = GetParam();
    const size_t l3 = version == 4 ? 20 : 40;
    const Bytes payload = payloadOf(3 * 1200 + 77, 9);
    const auto packets = splitAll(usoFrame(version, payload, 1200));
    ASSERT_EQ(packets.size(), 4u);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        const size_t len = i < 3 ? 1200 : 77;
        ASSERT_EQ(p.size(), l3 + 8 + len);
        expectIpHeaderOfSegment(p, 0x4000 + i, i);
        // The super-segment has one length for the whole, so the splitter has to write a new one
        // into each datagram: 1208 for the first three and 85 for the last.
        EXPECT_EQ(size_t(p[l3 + 4]) << 8 | p[l3 + 5], 8 + len) << i;
        EXPECT_EQ(p[l3 + 2] << 8 | p[l3 + 3], 443) << i;
        EXPECT_TRUE(udpChecksumOk(p)) << i;
        EXPECT_TRUE(std::equal(p.begin() + long(l3 + 8), p.end(), payload.begin() + long(i * 1200))) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SplitTest, ::testing::Values(4, 6));

TEST(TsoSplitter, PlainFrameWithPartialChecksumIsCompleted) {
    Bytes packet = tcpPacket(4, 100, payloadOf(333, 1), 0x18);
    const Bytes good = packet;
    // The kernel leaves the pseudo-header sum in the field.
    Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
    const size_t tcpLen = packet.size() - 20;
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(tcpLen >> 8), uint8_t(tcpLen)});
    // The partial sum is stored without complementing it. Summing from the TCP header to the end
    // then takes in the pseudo-header through the field itself, and the complement of that is the
    // final checksum.
    const uint16_t partial = referenceSum(pseudo);
    packet[36] = uint8_t(partial >> 8), packet[37] = uint8_t(partial);
    VnetHeader h{};
    // The gso type and size stay zero, so this frame asks only for a checksum, and the packet must
    // come out whole. The field to fill is at 20 + 16 = 36, the bytes overwritten above.
    h.flags = kVnetNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = 16;
    Bytes frame(kVnetHdrSize);
    std::memcpy(frame.data(), &h, kVnetHdrSize);
    frame.insert(frame.end(), packet.begin(), packet.end());
    const auto out = splitAll(frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], good);
}

TEST(TsoSplitter, RejectsUnknownGsoTypesAndShortFrames) {
    TsoSplitter s;
    Bytes frame = tsoFrame(4, 1, payloadOf(3000, 2), 1000, 0x10);
    // Byte 1 of the frame is the gsoType field of the virtio header. kGsoUdp is a different type
    // from the kGsoUdpL4 that the splitter accepts.
    frame[1] = kGsoUdp;
    EXPECT_FALSE(s.load(frame));
    // A refused frame must leave nothing to drain, or a loop on empty() would go on to read
    // packets from it.
    EXPECT_TRUE(s.empty());
    // A virtio header with no packet behind it.
    Bytes tiny(kVnetHdrSize);
    EXPECT_FALSE(s.load(tiny));
    Bytes mismatch = tsoFrame(6, 1, payloadOf(3000, 2), 1000, 0x10);
    mismatch[1] = kGsoTcpV4;  // an IPv6 packet claimed as IPv4
    EXPECT_FALSE(s.load(mismatch));
}

// Makes views, not copies: the packets must outlive the spans and must not be resized while these
// are in use.
std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& v) {
    return {v.begin(), v.end()};
}

TEST_P(SplitTest, CoalescedRunSplitsBackIntoTheSamePackets) {
    const int version = GetParam();
    // 9000 bytes give six segments of 1380 and one of 720. PSH ends up only on the last packet, so
    // it does not cut the run short.
    const auto packets = splitAll(tsoFrame(version, 77, payloadOf(9000, 5), 1380, 0x18));
    ASSERT_EQ(packets.size(), 7u);
    CoalescedRun run;
    coalesce(spans(packets), 64, run);
    ASSERT_EQ(run.count, 7u);
    ASSERT_GT(run.headerLen, 0u);
    VnetHeader h;
    std::memcpy(&h, run.vnet, kVnetHdrSize);
    EXPECT_EQ(h.gsoSize, 1380);
    EXPECT_EQ(h.gsoType, version == 4 ? kGsoTcpV4 : kGsoTcpV6);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);

    Bytes frame(run.vnet, run.vnet + kVnetHdrSize);
    frame.insert(frame.end(), run.headers, run.headers + run.headerLen);
    // Rebuilds the merged frame: the run supplies one virtio header and one set of packet headers,
    // and each packet adds only what follows its own headers.
    for (const auto& p : packets) frame.insert(frame.end(), p.begin() + long(run.headerLen), p.end());
    if (version == 4) {
        EXPECT_TRUE(ipv4ChecksumOk(Bytes(frame.begin() + kVnetHdrSize, frame.end())));
    }
    // Whole packets are compared, so ids, sequence numbers, flags and checksums must all survive
    // the round trip.
    EXPECT_EQ(splitAll(frame), packets);
}

TEST(Coalesce, StopsAtCorruptChecksumOtherFlowGapOrPush) {
    const auto packets = splitAll(tsoFrame(4, 1000, payloadOf(1380 * 6, 9), 1380, 0x10));
    ASSERT_EQ(packets.size(), 6u);
    CoalescedRun run;

    auto corrupt = packets;
    // Byte 100 lies behind the 52 header bytes, so only payload changes and the stored TCP
    // checksum no longer matches. The two good packets before it still merge.
    corrupt[2][100] ^= 1;
    coalesce(spans(corrupt), 64, run);
    EXPECT_EQ(run.count, 2u);
    auto tail = spans(corrupt);
    coalesce(std::span(tail).subspan(2), 64, run);
    EXPECT_EQ(run.count, 1u);  // written alone: the kernel drops it
    EXPECT_EQ(run.headerLen, 0u);

    auto otherFlow = packets;
    // Payload and sequence number stay as they were, so the source port is what sets this packet
    // apart from the run.
    otherFlow[3] = tcpPacket(4, 1000 + 3 * 1380, Bytes(otherFlow[3].begin() + 52, otherFlow[3].end()), 0x10, 40001);
    coalesce(spans(otherFlow), 64, run);
    EXPECT_EQ(run.count, 3u);

    auto gap = packets;
    // Packet 0 covers sequence numbers 1000 to 2379, but its neighbour now starts at 3760 instead
    // of 2380.
    gap.erase(gap.begin() + 1);
    coalesce(spans(gap), 64, run);
    EXPECT_EQ(run.count, 1u);

    auto push = packets;
    // The rebuilt packet has id 0x1234 where the split one had 0x1235, and it is still expected to
    // join, so a run must not depend on IPv4 ids counting up.
    push[1] = tcpPacket(4, 1000 + 1380, Bytes(push[1].begin() + 52, push[1].end()), 0x18);
    coalesce(spans(push), 64, run);
    EXPECT_EQ(run.count, 2u);  // PSH ends a run
    // Offset 20 + 13 is the TCP flags byte. The first packet had only ACK, so the PSH of the last
    // one has to be carried into the merged header.
    EXPECT_EQ(run.headers[20 + 13], 0x18);

    coalesce(spans(packets), 4, run);
    EXPECT_EQ(run.count, 4u);  // the limit
}

TEST(Coalesce, NonTcpAndShortSegmentsInTheMiddleAreWrittenAsTheyAre) {
    const auto packets = splitAll(tsoFrame(4, 1, payloadOf(1380 * 3, 4), 1380, 0x10));
    CoalescedRun run;
    std::vector<Bytes> mixed = {packets[0], Bytes(60, 0x45), packets[1]};
    mixed[1][9] = 17;  // not TCP
    coalesce(spans(mixed), 64, run);
    // Packet 1 would continue packet 0, but it must not be pulled past the one between them, so
    // packet order is kept.
    EXPECT_EQ(run.count, 1u);

    // A short segment ends a run: the next one cannot follow it.
    const auto shortFirst = splitAll(tsoFrame(4, 1, payloadOf(1000, 4), 1380, 0x10));
    // The sequence numbers 1, 1381 and 1881 leave no gap, so only the 500-byte length of the
    // second segment can end the run. That segment itself still belongs to it.
    std::vector<Bytes> seq = {packets[0], tcpPacket(4, 1 + 1380, payloadOf(500, 1), 0x10),
                              tcpPacket(4, 1 + 1880, payloadOf(500, 2), 0x10)};
    coalesce(spans(seq), 64, run);
    EXPECT_EQ(run.count, 2u);
    ASSERT_EQ(shortFirst.size(), 1u);
}

TEST_P(SplitTest, UdpRunCoalescesAndSplitsBackIntoTheSameDatagrams) {
    const int version = GetParam();
    // 6300 bytes make five datagrams of 1200 and a last one of 300, which may be shorter because
    // it ends the run.
    const auto packets = splitAll(usoFrame(version, payloadOf(5 * 1200 + 300, 8), 1200));
    ASSERT_EQ(packets.size(), 6u);
    CoalescedRun run;
    coalesce(spans(packets), 64, run);
    ASSERT_EQ(run.count, 6u);
    EXPECT_TRUE(run.udp);
    VnetHeader h;
    std::memcpy(&h, run.vnet, kVnetHdrSize);
    EXPECT_EQ(h.gsoType, kGsoUdpL4);
    EXPECT_EQ(h.gsoSize, 1200);
    EXPECT_EQ(h.csumOffset, 6);

    Bytes frame(run.vnet, run.vnet + kVnetHdrSize);
    frame.insert(frame.end(), run.headers, run.headers + run.headerLen);
    for (const auto& p : packets) frame.insert(frame.end(), p.begin() + long(run.headerLen), p.end());
    EXPECT_EQ(splitAll(frame), packets);

    // With UDP merging turned off the same datagrams must go out singly, which a header length of
    // zero signals.
    coalesce(spans(packets), 64, run, /*mergeUdp=*/false);
    EXPECT_EQ(run.count, 1u);
    EXPECT_EQ(run.headerLen, 0u);
}

TEST(Coalesce, UdpRunsStopAtOtherFlowLargerDatagramOrBadOrMissingChecksum) {
    std::vector<Bytes> packets;
    // All six datagrams share one IPv4 id and one length and differ only in payload and checksum;
    // that must be enough for a run.
    for (uint8_t i = 0; i < 6; ++i) packets.push_back(udpPacket(4, payloadOf(1200, i)));
    CoalescedRun run;
    coalesce(spans(packets), 64, run);
    EXPECT_EQ(run.count, 6u);
    coalesce(spans(packets), 3, run);
    EXPECT_EQ(run.count, 3u);  // the limit

    auto corrupt = packets;
    corrupt[2][100] ^= 1;
    coalesce(spans(corrupt), 64, run);
    EXPECT_EQ(run.count, 2u);

    auto otherFlow = packets;
    otherFlow[3] = udpPacket(4, payloadOf(1200, 3), 49154);
    coalesce(spans(otherFlow), 64, run);
    EXPECT_EQ(run.count, 3u);

    auto larger = packets;
    // The first datagram sets the segment size to 1200, and splitting could never give back a
    // 1300-byte piece, so the larger one cannot join.
    larger[1] = udpPacket(4, payloadOf(1300, 1));
    coalesce(spans(larger), 64, run);
    EXPECT_EQ(run.count, 1u);

    auto shorter = packets;
    shorter[2] = udpPacket(4, payloadOf(500, 2));
    coalesce(spans(shorter), 64, run);
    EXPECT_EQ(run.count, 3u);  // a shorter datagram ends the run

    auto unchecked = packets;
    // Bytes 26 and 27 are the UDP checksum, at 20 + 6. With no checksum to verify, the datagram is
    // not merged with those after it.
    unchecked[0][26] = unchecked[0][27] = 0;  // IPv4: "no checksum"
    coalesce(spans(unchecked), 64, run);
    EXPECT_EQ(run.count, 1u);
}

}  // namespace
}  // namespace velmora::wg::offload
