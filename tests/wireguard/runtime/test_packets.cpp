/*
 * Produces the raw material for the runtime tests: fresh X25519 key pairs as hex and base64 text,
 * and complete UDP packets over IPv4 or IPv6. Both packet builders size a zero-filled buffer for
 * IP header, UDP header and payload, write the IP fields, and leave the rest to putUdp. Fields
 * that are not written stay zero.
 */
#include "test_packets.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velmora::wg::test {
namespace {

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string base64(const uint8_t* p, size_t n) {
    // The encoded length counts the terminating NUL: 32 bytes need 45, of which the resize keeps
    // 44.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as a high
// byte, and carries are folded back in. A sum of 0x1fffe folds to 0xffff, giving 0.
uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void putUdp(std::vector<uint8_t>& pkt, size_t at, uint16_t sport, uint16_t dport, const std::string& payload) {
    // The length covers the 8-byte header too. The caller must have sized `pkt` for both.
    uint16_t len = static_cast<uint16_t>(8 + payload.size());
    pkt[at] = sport >> 8;
    pkt[at + 1] = sport & 0xff;
    pkt[at + 2] = dport >> 8;
    pkt[at + 3] = dport & 0xff;
    pkt[at + 4] = len >> 8;
    pkt[at + 5] = len & 0xff;
    std::memcpy(pkt.data() + at + 8, payload.data(), payload.size());  // checksum 0: none (IPv4)
}

}  // namespace

KeyPair makeKeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    uint8_t priv[32], pub[32];
    randombytes_buf(priv, sizeof priv);
    // Clamps the scalar as X25519 prescribes, so the returned private key is already in clamped
    // form.
    priv[0] &= 248;
    priv[31] = (priv[31] & 127) | 64;
    crypto_scalarmult_base(pub, priv);
    return {hex(priv, 32), hex(pub, 32), base64(priv, 32), base64(pub, 32)};
}

std::vector<uint8_t> ipv4Udp(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                             const std::string& payload) {
    std::vector<uint8_t> pkt(20 + 8 + payload.size());
    uint16_t total = static_cast<uint16_t>(pkt.size());
    // Version 4 and a header of five 32-bit words, 20 bytes.
    pkt[0] = 0x45;
    pkt[2] = total >> 8;
    pkt[3] = total & 0xff;
    pkt[8] = 64;  // TTL
    pkt[9] = 17;  // UDP
    inet_pton(AF_INET, src.c_str(), pkt.data() + 12);
    inet_pton(AF_INET, dst.c_str(), pkt.data() + 16);
    // Must come after all other header fields and while bytes 10 and 11 are still zero.
    uint16_t c = checksum(pkt.data(), 20);
    pkt[10] = c >> 8;
    pkt[11] = c & 0xff;
    putUdp(pkt, 20, sport, dport, payload);
    return pkt;
}

std::vector<uint8_t> ipv6Udp(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                             const std::string& payload) {
    std::vector<uint8_t> pkt(40 + 8 + payload.size());
    // Unlike IPv4's total length, this leaves out the IP header: a 5-byte payload gives 13 here,
    // 33 there.
    uint16_t plen = static_cast<uint16_t>(8 + payload.size());
    pkt[0] = 0x60;
    pkt[4] = plen >> 8;
    pkt[5] = plen & 0xff;
    pkt[6] = 17;
    pkt[7] = 64;
    inet_pton(AF_INET6, src.c_str(), pkt.data() + 8);
    inet_pton(AF_INET6, dst.c_str(), pkt.data() + 24);
    putUdp(pkt, 40, sport, dport, payload);
    return pkt;
}

}  // namespace velmora::wg::test
