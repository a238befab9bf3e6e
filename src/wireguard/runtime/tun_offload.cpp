#include "wireguard/runtime/tun_offload.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::wg::offload {
namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kMaxIpLength = 65535;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// The pseudo-header sum of a TCP or UDP segment of `length` bytes in `ip`.
uint64_t pseudoHeaderSum(const uint8_t* ip, size_t length, uint8_t protocol = kProtoTcp) {
    const bool v4 = (ip[0] >> 4) == 4;
    uint64_t acc = v4 ? checksumAdd({ip + 12, 8}, 0) : checksumAdd({ip + 8, 32}, 0);
    const uint8_t tail[4] = {0, protocol, uint8_t(length >> 8), uint8_t(length)};
    return checksumAdd(tail, acc);
}

void setIpv4Checksum(uint8_t* ip) {
    store16(ip + 10, 0);
    store16(ip + 10, uint16_t(~checksumFold(checksumAdd({ip, 20}, 0))));
}

// A TCP packet's layout, as far as splitting and coalescing need it.
struct TcpView {
    int version = 0;
    size_t l3Len = 0, headerLen = 0, payloadLen = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
};

// Parses an unfragmented TCP packet whose IP length matches the data.
// IPv4 options and IPv6 extension headers are left alone.
bool parseTcp(std::span<const uint8_t> p, TcpView& v) {
    if (p.size() < 40) return false;
    v.version = p[0] >> 4;
    if (v.version == 4) {
        if ((p[0] & 15) != 5 || p[9] != kProtoTcp || be16(&p[2]) != p.size() || (be16(&p[6]) & 0x3fff) != 0)
            return false;
        v.l3Len = 20;
    } else if (v.version == 6) {
        if (p.size() < 60 || p[6] != kProtoTcp || size_t(be16(&p[4])) + 40 != p.size()) return false;
        v.l3Len = 40;
    } else {
        return false;
    }
    const size_t tcpHeader = size_t(p[v.l3Len + 12] >> 4) * 4;
    if (tcpHeader < 20 || v.l3Len + tcpHeader > p.size()) return false;
    v.headerLen = v.l3Len + tcpHeader;
    v.payloadLen = p.size() - v.headerLen;
    v.seq = be32(&p[v.l3Len + 4]);
    v.flags = p[v.l3Len + 13];
    return true;
}

// An unfragmented UDP datagram whose IP and UDP lengths match the data
// (IPv4 without options, IPv6 without extension headers).
struct UdpView {
    int version = 0;
    size_t l3Len = 0, payloadLen = 0;
};

bool parseUdp(std::span<const uint8_t> p, UdpView& v) {
    if (p.size() < 20 + kUdpHeader) return false;
    v.version = p[0] >> 4;
    if (v.version == 4) {
        if ((p[0] & 15) != 5 || p[9] != kProtoUdp || be16(&p[2]) != p.size() || (be16(&p[6]) & 0x3fff) != 0)
            return false;
        v.l3Len = 20;
    } else if (v.version == 6) {
        if (p.size() < 40 + kUdpHeader || p[6] != kProtoUdp || size_t(be16(&p[4])) + 40 != p.size()) return false;
        v.l3Len = 40;
    } else {
        return false;
    }
    if (be16(&p[v.l3Len + 4]) != p.size() - v.l3Len) return false;
    v.payloadLen = p.size() - v.l3Len - kUdpHeader;
    return true;
}

// The IP (v4) and transport checksums verify, so that merging cannot hide a
// corrupt packet from the kernel (which trusts the checksum of a coalesced
// write).
bool checksumsValid(std::span<const uint8_t> p, int version, size_t l3Len, uint8_t protocol) {
    if (version == 4 && checksumFold(checksumAdd(p.first(20), 0)) != 0xffff) return false;
    const size_t l4Length = p.size() - l3Len;
    return checksumFold(checksumAdd(p.subspan(l3Len), pseudoHeaderSum(p.data(), l4Length, protocol))) == 0xffff;
}
bool checksumsValid(std::span<const uint8_t> p, const TcpView& v) { return checksumsValid(p, v.version, v.l3Len, kProtoTcp); }
// A UDP datagram sent without a checksum (zero, IPv4 only) is not merged.
bool checksumsValid(std::span<const uint8_t> p, const UdpView& v) {
    return load16(&p[v.l3Len + 6]) != 0 && checksumsValid(p, v.version, v.l3Len, kProtoUdp);
}

// Whether two IP headers agree in all but lengths, the IPv4 id and checksum.
bool sameIpHeader(const uint8_t* first, const uint8_t* next, int version) {
    if (version == 4)
        return std::memcmp(first, next, 2) == 0 && std::memcmp(first + 6, next + 6, 4) == 0 &&
               std::memcmp(first + 12, next + 12, 8) == 0;
    return std::memcmp(first, next, 4) == 0 && std::memcmp(first + 6, next + 6, 34) == 0;
}

// Whether `next` carries the same flow and header fields as `first` (all but
// lengths, IPv4 id, sequence number, flags and checksums).
bool sameHeaders(const uint8_t* first, const uint8_t* next, const TcpView& v) {
    if (!sameIpHeader(first, next, v.version)) return false;
    const uint8_t* a = first + v.l3Len;
    const uint8_t* b = next + v.l3Len;
    return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 8, b + 8, 5) == 0 &&
           std::memcmp(a + 14, b + 14, 2) == 0 && std::memcmp(a + 18, b + 18, v.headerLen - v.l3Len - 18) == 0;
}

}  // namespace

namespace {

// Adds `v` to `acc` with the end-around carry of ones'-complement addition.
uint64_t addCarry(uint64_t acc, uint64_t v) {
    acc += v;
    return acc + (acc < v);
}

// The bytes after the whole 32-byte blocks: 8, 4, 2 and 1 at a time.
uint64_t checksumTail(const uint8_t* p, size_t n, uint64_t acc) {
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        acc = addCarry(acc, v);
    }
    if (n >= 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        acc = addCarry(acc, v);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        acc = addCarry(acc, load16(p));
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        uint16_t v = 0;
        std::memcpy(&v, p, 1);  // the odd byte is the first of a zero-padded word
        acc = addCarry(acc, v);
    }
    return acc;
}

// Sums 32-byte blocks as 32-bit halves into 64-bit sums: no carry to
// propagate (a 64 KiB packet adds at most 2^14 halves to each), and the
// sums run in parallel. The folded result equals the textbook sum of
// 16-bit words because 2^16 = 1 in ones'-complement arithmetic. When
// `copyTo` is set the blocks are copied there in the same pass.
uint64_t sumBlocksPortable(const uint8_t* p, size_t blocks, uint8_t* copyTo, uint64_t acc) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = 0; i < blocks; ++i, p += 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        if (copyTo) {
            std::memcpy(copyTo, w, 32);
            copyTo += 32;
        }
        s0 += (w[0] & 0xffffffff) + (w[0] >> 32);
        s1 += (w[1] & 0xffffffff) + (w[1] >> 32);
        s2 += (w[2] & 0xffffffff) + (w[2] >> 32);
        s3 += (w[3] & 0xffffffff) + (w[3] >> 32);
    }
    return addCarry(addCarry(addCarry(addCarry(acc, s0), s1), s2), s3);
}

#if defined(__x86_64__)
// The same with AVX2, one 32-byte block per step: this runs over every
// byte a tunnel carries (splitting on the way out, checking before
// coalescing on the way in), so it is worth a vector path.
__attribute__((target("avx2"))) uint64_t sumBlocksAvx2(const uint8_t* p, size_t blocks, uint8_t* copyTo,
                                                         uint64_t acc) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low = zero, high = zero;
    for (size_t i = 0; i < blocks; ++i, p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (copyTo) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copyTo), v);
            copyTo += 32;
        }
        low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(v, zero));
        high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(v, zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(low, high));
    for (uint64_t lane : lanes) acc = addCarry(acc, lane);  // each lane stays below 2^46
    return acc;
}
#endif

uint64_t sumBlocks(const uint8_t* p, size_t blocks, uint8_t* copyTo, uint64_t acc) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return sumBlocksAvx2(p, blocks, copyTo, acc);
#endif
    return sumBlocksPortable(p, blocks, copyTo, acc);
}

}  // namespace

uint64_t checksumAdd(std::span<const uint8_t> bytes, uint64_t acc) {
    const size_t blocks = bytes.size() / 32;
    acc = sumBlocks(bytes.data(), blocks, nullptr, acc);
    return checksumTail(bytes.data() + blocks * 32, bytes.size() - blocks * 32, acc);
}

uint64_t checksumAddPortable(std::span<const uint8_t> bytes, uint64_t acc) {
    const size_t blocks = bytes.size() / 32;
    acc = sumBlocksPortable(bytes.data(), blocks, nullptr, acc);
    return checksumTail(bytes.data() + blocks * 32, bytes.size() - blocks * 32, acc);
}

uint64_t copyWithChecksum(uint8_t* to, std::span<const uint8_t> from, uint64_t acc) {
    const size_t blocks = from.size() / 32, done = blocks * 32;
    acc = sumBlocks(from.data(), blocks, to, acc);
    if (from.size() > done) std::memcpy(to + done, from.data() + done, from.size() - done);
    return checksumTail(from.data() + done, from.size() - done, acc);
}

uint16_t checksumFold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

bool TsoSplitter::load(std::span<uint8_t> frame) {
    packet_ = {};
    if (frame.size() <= kVnetHdrSize) return false;
    VnetHeader hdr;
    std::memcpy(&hdr, frame.data(), kVnetHdrSize);
    std::span<uint8_t> packet = frame.subspan(kVnetHdrSize);
    const uint8_t type = hdr.gsoType & ~kGsoEcn;
    if (type == kGsoNone) {
        if (hdr.flags & kVnetNeedsCsum) {
            // The checksum field holds the pseudo-header sum; complete it.
            const size_t start = hdr.csumStart, field = size_t(hdr.csumStart) + hdr.csumOffset;
            if (field + 2 > packet.size()) return false;
            const uint16_t sum = uint16_t(~checksumFold(checksumAdd(packet.subspan(start), 0)));
            store16(&packet[field], sum == 0 ? 0xffff : sum);
        }
        segmented_ = false;
        packet_ = packet;
        return true;
    }
    if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return false;
    if (packet.size() < 20 + kUdpHeader) return false;
    const int version = packet[0] >> 4;
    udp_ = type == kGsoUdpL4;  // for IPv4 and IPv6 alike
    if (!udp_ && (type == kGsoTcpV4) != (version == 4)) return false;
    const uint8_t protocol = udp_ ? kProtoUdp : kProtoTcp;
    if (version == 4) {
        l3Len_ = size_t(packet[0] & 15) * 4;
        if (l3Len_ < 20 || packet[9] != protocol) return false;
    } else {
        l3Len_ = 40;
        if (version != 6 || packet[6] != protocol) return false;
    }
    const size_t minL4 = udp_ ? kUdpHeader : 20;
    if (l3Len_ + minL4 > packet.size()) return false;
    headerLen_ = udp_ ? l3Len_ + kUdpHeader : l3Len_ + size_t(packet[l3Len_ + 12] >> 4) * 4;
    mss_ = hdr.gsoSize;
    if (headerLen_ < l3Len_ + minL4 || headerLen_ >= packet.size() || mss_ == 0) return false;
    segmented_ = true;
    offset_ = 0;
    index_ = 0;
    packet_ = packet;
    return true;
}

size_t TsoSplitter::next(std::span<uint8_t> out) {
    if (packet_.empty()) return 0;
    if (!segmented_) {
        const size_t n = packet_.size();
        const bool fits = out.size() >= n;
        if (fits) std::memcpy(out.data(), packet_.data(), n);
        packet_ = {};
        return fits ? n : 0;
    }
    const size_t payload = packet_.size() - headerLen_;
    const size_t len = std::min(mss_, payload - offset_);
    const bool last = offset_ + len == payload;
    const size_t total = headerLen_ + len;
    const size_t start = offset_;
    const unsigned index = index_++;
    offset_ += len;
    const uint8_t* src = packet_.data();
    if (last) packet_ = {};
    if (out.size() < total) return 0;

    uint8_t* p = out.data();
    std::memcpy(p, src, headerLen_);
    // The payload is summed while it is copied: one pass over it, not two.
    const uint64_t payloadSum = copyWithChecksum(p + headerLen_, {src + headerLen_ + start, len}, 0);
    if ((p[0] >> 4) == 4) {
        putBe16(p + 2, total);
        putBe16(p + 4, uint16_t(be16(p + 4) + index));
        // Options beyond 20 bytes are covered too.
        store16(p + 10, 0);
        store16(p + 10, uint16_t(~checksumFold(checksumAdd({p, l3Len_}, 0))));
    } else {
        putBe16(p + 4, total - 40);
    }
    if (udp_) {
        // Each datagram its own length and a complete checksum (zero is
        // sent as all ones: a zero UDP checksum means none).
        uint8_t* udp = p + l3Len_;
        putBe16(udp + 4, total - l3Len_);
        store16(udp + 6, 0);
        const uint64_t headerSum = checksumAdd({udp, kUdpHeader}, pseudoHeaderSum(p, total - l3Len_, kProtoUdp));
        const uint16_t sum = uint16_t(~checksumFold(addCarry(headerSum, payloadSum)));
        store16(udp + 6, sum == 0 ? 0xffff : sum);
        return total;
    }
    uint8_t* tcp = p + l3Len_;
    putBe32(tcp + 4, be32(tcp + 4) + uint32_t(start));
    if (!last) tcp[13] &= uint8_t(~(kTcpFin | kTcpPsh));
    if (index > 0) tcp[13] &= uint8_t(~kTcpCwr);
    store16(tcp + 16, 0);
    const size_t tcpLength = total - l3Len_;
    // The TCP header's length is a multiple of 4, so its sum and the
    // payload's add up like the sum of the whole segment.
    const uint64_t headerSum = checksumAdd({tcp, headerLen_ - l3Len_}, pseudoHeaderSum(p, tcpLength));
    store16(tcp + 16, uint16_t(~checksumFold(addCarry(headerSum, payloadSum))));
    return total;
}

namespace {

// The run's header block for a merged total of `total` bytes: the first
// packet's headers with the lengths of the whole, and the virtio header
// asking the kernel to segment it, the transport checksum partial (the
// pseudo-header sum, completed, or trusted on local delivery, by the
// kernel).
void finishRun(CoalescedRun& run, std::span<const uint8_t> first, int version, size_t l3Len, size_t headerLen,
               size_t total, size_t segment, bool udp) {
    run.headerLen = headerLen;
    run.udp = udp;
    uint8_t* h = run.headers;
    std::memcpy(h, first.data(), headerLen);
    if (version == 4) {
        putBe16(h + 2, total);
        setIpv4Checksum(h);
    } else {
        putBe16(h + 4, total - 40);
    }
    const size_t checksumAt = udp ? 6 : 16;
    uint8_t* l4 = h + l3Len;
    if (udp) putBe16(l4 + 4, total - l3Len);
    store16(l4 + checksumAt, 0);
    store16(l4 + checksumAt, checksumFold(pseudoHeaderSum(h, total - l3Len, udp ? kProtoUdp : kProtoTcp)));

    VnetHeader vnet{};
    vnet.flags = kVnetNeedsCsum;
    vnet.gsoType = udp ? kGsoUdpL4 : version == 4 ? kGsoTcpV4 : kGsoTcpV6;
    vnet.hdrLen = uint16_t(headerLen);
    vnet.gsoSize = uint16_t(segment);
    vnet.csumStart = uint16_t(l3Len);
    vnet.csumOffset = uint16_t(checksumAt);
    std::memcpy(run.vnet, &vnet, kVnetHdrSize);
}

// Datagrams of one flow and one size (the last may be shorter) as one UDP
// super-segment.
void coalesceUdp(std::span<const std::span<const uint8_t>> packets, size_t maxSegments, CoalescedRun& run) {
    const auto first = packets[0];
    UdpView f;
    if (!parseUdp(first, f) || f.payloadLen == 0 || !checksumsValid(first, f)) return;
    const size_t headerLen = f.l3Len + kUdpHeader;
    size_t total = first.size(), count = 1;
    for (; count < packets.size() && count < maxSegments; ++count) {
        const auto p = packets[count];
        UdpView v;
        if (!parseUdp(p, v) || v.version != f.version || v.payloadLen == 0 || v.payloadLen > f.payloadLen) break;
        if (total + v.payloadLen > kMaxIpLength) break;
        if (!sameIpHeader(first.data(), p.data(), f.version) ||
            std::memcmp(first.data() + f.l3Len, p.data() + f.l3Len, 4) != 0 || !checksumsValid(p, v))
            break;
        total += v.payloadLen;
        if (v.payloadLen < f.payloadLen) {
            ++count;
            break;
        }
    }
    if (count == 1) return;
    run.count = count;
    finishRun(run, first, f.version, f.l3Len, headerLen, total, f.payloadLen, true);
}

// Segments of one TCP flow in sequence as one TCP super-segment.
void coalesceTcp(std::span<const std::span<const uint8_t>> packets, size_t maxSegments, CoalescedRun& run) {
    const auto first = packets[0];
    TcpView f;
    if (!parseTcp(first, f) || f.payloadLen == 0 || f.flags != kTcpAck || !checksumsValid(first, f)) return;
    const size_t mss = f.payloadLen;
    size_t total = first.size();
    uint32_t nextSeq = f.seq + uint32_t(mss);
    uint8_t lastFlags = f.flags;
    size_t count = 1;
    for (; count < packets.size() && count < maxSegments; ++count) {
        const auto p = packets[count];
        TcpView v;
        // Every segment but the last carries exactly one MSS and no PSH.
        if (lastFlags != kTcpAck) break;
        if (!parseTcp(p, v) || v.version != f.version || v.headerLen != f.headerLen || v.payloadLen == 0 ||
            v.payloadLen > mss || v.seq != nextSeq || (v.flags != kTcpAck && v.flags != (kTcpAck | kTcpPsh)))
            break;
        if (total + v.payloadLen > kMaxIpLength) break;
        if (!sameHeaders(first.data(), p.data(), f) || !checksumsValid(p, v)) break;
        total += v.payloadLen;
        nextSeq += uint32_t(v.payloadLen);
        lastFlags = v.flags;
        if (v.payloadLen < mss) {
            ++count;
            break;
        }
    }
    if (count == 1) return;

    run.count = count;
    finishRun(run, first, f.version, f.l3Len, f.headerLen, total, mss, false);
    run.headers[f.l3Len + 13] = lastFlags;
}

}  // namespace

void coalesce(std::span<const std::span<const uint8_t>> packets, size_t maxSegments, CoalescedRun& run,
              bool mergeUdp) {
    run.count = 1;
    run.headerLen = 0;
    run.udp = false;
    std::memset(run.vnet, 0, sizeof run.vnet);
    if (packets.empty()) {
        run.count = 0;
        return;
    }
    const auto first = packets[0];
    const bool udp = first.size() >= 20 + kUdpHeader && (((first[0] >> 4) == 4 && first[9] == kProtoUdp) ||
                                            ((first[0] >> 4) == 6 && first[6] == kProtoUdp));
    if (udp) {
        if (mergeUdp) coalesceUdp(packets, maxSegments, run);
        return;
    }
    coalesceTcp(packets, maxSegments, run);
}

}  // namespace velmora::wg::offload
