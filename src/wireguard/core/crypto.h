// Thin wrappers over libgcrypt (BLAKE2s, keyed BLAKE2s, HMAC-BLAKE2s,
// ChaCha20-Poly1305) and libsodium (X25519, XChaCha20-Poly1305, random
// bytes, wiping, constant-time comparison) for the primitives the protocol
// uses. Nothing here implements a primitive; it only fixes sizes and nonces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/result.h"

struct gcry_cipher_handle;  // libgcrypt's cipher handle (gcry_cipher_hd_t)

namespace velmora::wg {

constexpr size_t kKeySize = 32;      // X25519 keys, symmetric keys, hashes
constexpr size_t kTagSize = 16;      // Poly1305
constexpr size_t kMacSize = 16;      // keyed BLAKE2s with 16-byte output
constexpr size_t kXNonceSize = 24;   // XChaCha20-Poly1305

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;
using Key = std::array<uint8_t, kKeySize>;
using Mac = std::array<uint8_t, kMacSize>;

// A fixed-size secret that wipes itself when dropped or overwritten.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> b{};
    Secret() = default;
    Secret(const Secret& o) : b(o.b) {}
    Secret& operator=(const Secret& o) {
        if (this != &o) b = o.b;
        return *this;
    }
    ~Secret() { wipe(); }
    void wipe();
    uint8_t* data() { return b.data(); }
    const uint8_t* data() const { return b.data(); }
    static constexpr size_t size() { return N; }
    operator Bytes() const { return {b.data(), N}; }
    operator MutBytes() { return {b.data(), N}; }
    bool isZero() const;
};
using SecretKey = Secret<kKeySize>;

// Whether the primitives can be used in this process: libgcrypt switches
// itself to FIPS mode on a system booted with fips=1 (or with
// LIBGCRYPT_FORCE_FIPS_MODE set), and FIPS mode forbids the BLAKE2s and
// ChaCha20 the protocol is built on. Checked before a device is set up, so
// that this is a clear error and not a failure at the first handshake.
Status cryptoReady();

void secureWipe(void* p, size_t n);
bool constantTimeEqual(Bytes a, Bytes b);  // false when sizes differ
bool isAllZero(Bytes a);                   // constant time
void randomBytes(MutBytes out);
uint32_t randomU32();

template <size_t N>
void Secret<N>::wipe() { secureWipe(b.data(), N); }
template <size_t N>
bool Secret<N>::isZero() const { return isAllZero(Bytes(b.data(), N)); }

// BLAKE2s-256 over the concatenation of parts.
void blake2s(std::initializer_list<Bytes> parts, MutBytes out32);
// Keyed BLAKE2s with a 16-byte output (key 1..32 bytes).
void mac16(Bytes key, Bytes data, MutBytes out16);
void mac16(Bytes key, std::initializer_list<Bytes> parts, MutBytes out16);
// HMAC with BLAKE2s-256.
void hmacBlake2s(Bytes key, Bytes data, MutBytes out32);
// The protocol's HKDF: outputs 1 to 3 keys derived from chaining key and input.
void kdf(Bytes chainingKey, Bytes input, MutBytes out1, MutBytes out2 = {}, MutBytes out3 = {});

// X25519. `dh` returns false when the shared secret is all zeros (low-order
// public key); the output is then zeros too.
void generatePrivateKey(SecretKey& out);
void publicKeyOf(const SecretKey& priv, Key& out);
bool dh(const SecretKey& priv, Bytes pub, SecretKey& out);

// ChaCha20-Poly1305 with the protocol's 96-bit nonce (32 zero bits then a
// 64-bit little-endian counter). `out` holds plaintext + 16-byte tag.
bool aeadSeal(Bytes key, uint64_t counter, Bytes plain, Bytes ad, MutBytes out);
bool aeadOpen(Bytes key, uint64_t counter, Bytes sealed, Bytes ad, MutBytes out);

// XChaCha20-Poly1305 for cookie replies.
void xaeadSeal(Bytes key, Bytes nonce24, Bytes plain, Bytes ad, MutBytes out);
bool xaeadOpen(Bytes key, Bytes nonce24, Bytes sealed, Bytes ad, MutBytes out);

// A ChaCha20-Poly1305 key bound to a reusable cipher context, for the data
// path: no allocation per packet, in-place operation allowed. libgcrypt's
// AVX2 code computes ChaCha20 and Poly1305 in one pass and its per-message
// set-up is lighter than OpenSSL's EVP layer: on a 1420-byte packet it
// seals in about 1.3 us and opens in 1.15 us where EVP takes 1.5 and 1.55
// (bench/README.md).
class AeadContext {
public:
    AeadContext();
    ~AeadContext();
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;
    void setKey(Bytes key32);
    // `in` and `out` may be the same buffer; `ad` is authenticated too
    // (handshake messages). Sealing writes in.size() + 16.
    bool seal(uint64_t counter, Bytes in, MutBytes out, Bytes ad = {});
    // Opening writes in.size() - 16 bytes.
    bool open(uint64_t counter, Bytes in, MutBytes out, Bytes ad = {});

private:
    gcry_cipher_handle* handle_;
};

}  // namespace velmora::wg
