/*
 * Wraps two libraries behind small functions: libgcrypt does BLAKE2s, HMAC and ChaCha20-Poly1305,
 * while libsodium does X25519, XChaCha20-Poly1305, random numbers, wiping and constant-time
 * comparison. Each library is initialised once, on first use, by a check that the wrappers call
 * themselves. Hashing and cipher setup throw when libgcrypt fails, whereas sealing, opening and
 * key agreement report failure through their return value. The one-shot AEAD functions build a
 * context for a single message; a longer-lived AeadContext keeps its key over many.
 */
#include "wireguard/core/crypto.h"

#include <gcrypt.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::wg {

namespace {

bool sodiumReady() {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure. The static runs it once, even with several threads.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// libgcrypt wants its version check before first use; the check also
// initialises it. Secure memory is not needed: handles are wiped when
// closed.
bool gcryptReady() {
    static const bool ok = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ok;
}

// The 12 bytes are four zeros and then the counter in little-endian order: counter 0x0102 puts 02
// in byte 4 and 01 in byte 5.
void nonce96(uint64_t counter, uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// A libgcrypt hash or MAC handle, closed (and wiped) when dropped.
class Digest {
public:
    Digest(int algorithm, unsigned flags, Bytes key = {}) {
        if (!gcryptReady() || gcry_md_open(&handle_, algorithm, flags) != 0)
            throw std::runtime_error("libgcrypt lacks BLAKE2s");
        if (!key.empty() && gcry_md_setkey(handle_, key.data(), key.size()) != 0) {
            // A constructor that throws never gets its destructor run, so the open handle has to
            // be closed by hand here.
            gcry_md_close(handle_);
            throw std::runtime_error("BLAKE2s key refused");
        }
    }
    ~Digest() { gcry_md_close(handle_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void write(Bytes part) { gcry_md_write(handle_, part.data(), part.size()); }
    // Reading finalises the hash, so all writes must come before it. The length copied is that of
    // the output span, which must not exceed the digest.
    void read(MutBytes out) {
        const unsigned char* digest = gcry_md_read(handle_, 0);
        if (!digest) throw std::runtime_error("BLAKE2s failed");
        std::memcpy(out.data(), digest, out.size());
    }

private:
    gcry_md_hd_t handle_ = nullptr;
};

}  // namespace

Status cryptoReady() {
    // This check goes first because it also initialises libgcrypt, which the FIPS query below
    // relies on.
    if (!gcryptReady()) return Error("libgcrypt is older than the one this program was built with");
    if (gcry_fips_mode_active())
        return Error(
            "libgcrypt runs in FIPS mode (the system was booted with fips=1, or LIBGCRYPT_FORCE_FIPS_MODE is "
            "set), which forbids the BLAKE2s and ChaCha20 that WireGuard is built on");
    if (!sodiumReady()) return Error("libsodium could not be initialised");
    return {};
}

// sodium_memzero is used because a plain memset on memory about to be released may be optimised
// away.
void secureWipe(void* p, size_t n) { sodium_memzero(p, n); }

bool constantTimeEqual(Bytes a, Bytes b) {
    // Different lengths give an early false, so only the contents are compared in constant time.
    // Two empty spans are equal.
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool isAllZero(Bytes a) {
    // All bytes are folded together without an early exit, so the time does not show where the
    // first nonzero byte lies.
    uint8_t acc = 0;
    for (uint8_t v : a) acc |= v;
    return acc == 0;
}

void randomBytes(MutBytes out) {
    sodiumReady();
    randombytes_buf(out.data(), out.size());
}

uint32_t randomU32() {
    sodiumReady();
    return randombytes_random();
}

// The parts are hashed as one continuous stream with no separators, so "ab","c" and "a","bc" give
// the same digest. The output needs room for 32 bytes.
void blake2s(std::initializer_list<Bytes> parts, MutBytes out32) {
    Digest d(GCRY_MD_BLAKE2S_256, 0);
    for (Bytes p : parts) d.write(p);
    d.read(out32.first(32));
}

// Keyed BLAKE2s with a 16-byte digest: the digest length is part of
// BLAKE2's parameters, so this is BLAKE2s-128, not a cut BLAKE2s-256.
void mac16(Bytes key, std::initializer_list<Bytes> parts, MutBytes out16) {
    Digest d(GCRY_MD_BLAKE2S_128, 0, key);
    for (Bytes p : parts) d.write(p);
    d.read(out16.first(kMacSize));
}

void mac16(Bytes key, Bytes data, MutBytes out16) { mac16(key, {data}, out16); }

void hmacBlake2s(Bytes key, Bytes data, MutBytes out32) {
    Digest d(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, key);
    d.write(data);
    d.read(out32.first(32));
}

// This is HKDF with an empty info: the inputs are condensed into prk, then each output is the HMAC
// of the previous output followed by a counter byte. An empty out2 or out3 ends it early. The
// inputs are not read after prk is made, so an output may overwrite the chaining key.
void kdf(Bytes chainingKey, Bytes input, MutBytes out1, MutBytes out2, MutBytes out3) {
    SecretKey prk, t;
    Secret<kKeySize + 1> buf;
    hmacBlake2s(chainingKey, input, prk);
    buf.b[0] = 1;
    hmacBlake2s(prk, Bytes(buf.data(), 1), t);
    std::memcpy(out1.data(), t.data(), kKeySize);
    if (out2.empty()) return;
    // From the second output on, the buffer holds the previous 32-byte block and the counter at
    // index 32; the first block had no predecessor and hashed the counter byte alone.
    std::memcpy(buf.data(), t.data(), kKeySize);
    buf.b[kKeySize] = 2;
    hmacBlake2s(prk, buf, t);
    std::memcpy(out2.data(), t.data(), kKeySize);
    if (out3.empty()) return;
    std::memcpy(buf.data(), t.data(), kKeySize);
    buf.b[kKeySize] = 3;
    hmacBlake2s(prk, buf, t);
    std::memcpy(out3.data(), t.data(), kKeySize);
}

void generatePrivateKey(SecretKey& out) {
    randomBytes(out);
    // Clamp as X25519 expects, so the stored key is canonical.
    out.b[0] &= 248;
    // The top bit is cleared and the next one set: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    out.b[31] = static_cast<uint8_t>((out.b[31] & 127) | 64);
}

void publicKeyOf(const SecretKey& priv, Key& out) {
    sodiumReady();
    // A failure is reported as an all-zero public key, since there is no return value.
    if (crypto_scalarmult_base(out.data(), priv.data()) != 0) out.fill(0);
}

// An all-zero shared secret, which low-order public keys produce, counts as failure. The result
// must be checked before the secret is used.
bool dh(const SecretKey& priv, Bytes pub, SecretKey& out) {
    sodiumReady();
    if (pub.size() != kKeySize || crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
        out.wipe();
        return false;
    }
    return !out.isZero();
}

bool aeadSeal(Bytes key, uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
    AeadContext context;
    context.setKey(key);
    return context.seal(counter, plain, out, ad);
}

bool aeadOpen(Bytes key, uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
    AeadContext context;
    context.setKey(key);
    if (context.open(counter, sealed, out, ad)) return true;
    // Decryption runs before the tag check, so unauthenticated plaintext may already be in the
    // output and is wiped. For 40 sealed bytes that is 24. The size test keeps the subtraction
    // from wrapping around.
    if (sealed.size() >= kTagSize) secureWipe(out.data(), std::min(out.size(), sealed.size() - kTagSize));
    return false;
}

// The output must hold the plaintext plus the 16-byte tag.
void xaeadSeal(Bytes key, Bytes nonce24, Bytes plain, Bytes ad, MutBytes out) {
    sodiumReady();
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce24.data(), key.data());
}

bool xaeadOpen(Bytes key, Bytes nonce24, Bytes sealed, Bytes ad, MutBytes out) {
    sodiumReady();
    unsigned long long len = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                      ad.data(), ad.size(), nonce24.data(), key.data()) == 0;
}

AeadContext::AeadContext() : handle_(nullptr) {
    if (!gcryptReady() || gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0)
        throw std::runtime_error("libgcrypt lacks ChaCha20-Poly1305");
}

AeadContext::~AeadContext() { gcry_cipher_close(handle_); }  // wipes the key schedule

// The key is set before the first seal or open and stays for later messages, each of which sets
// its own nonce.
void AeadContext::setKey(Bytes key32) {
    if (key32.size() != kKeySize || gcry_cipher_setkey(handle_, key32.data(), key32.size()) != 0)
        throw std::runtime_error("ChaCha20-Poly1305 key setup failed");
}

bool AeadContext::seal(uint64_t counter, Bytes in, MutBytes out, Bytes ad) {
    uint8_t nonce[12];
    nonce96(counter, nonce);
    // libgcrypt works in place when given no separate input.
    const bool inPlace = in.data() == out.data();
    // The order is fixed: nonce, associated data, final, data, tag. Final marks the next call as
    // the last block of data, and the tag can be taken only after it. The first failing step ends
    // the chain. A counter must not be used twice for sealing under one key.
    return out.size() >= in.size() + kTagSize && gcry_cipher_setiv(handle_, nonce, sizeof nonce) == 0 &&
           (ad.empty() || gcry_cipher_authenticate(handle_, ad.data(), ad.size()) == 0) &&
           gcry_cipher_final(handle_) == 0 &&
           gcry_cipher_encrypt(handle_, out.data(), in.size(), inPlace ? nullptr : in.data(),
                               inPlace ? 0 : in.size()) == 0 &&
           gcry_cipher_gettag(handle_, out.data() + in.size(), kTagSize) == 0;
}

bool AeadContext::open(uint64_t counter, Bytes in, MutBytes out, Bytes ad) {
    // Exactly 16 bytes is valid and opens to an empty message. On a later false the output may
    // hold unauthenticated bytes, which the caller must not use.
    if (in.size() < kTagSize) return false;
    const size_t plainLen = in.size() - kTagSize;
    uint8_t nonce[12];
    nonce96(counter, nonce);
    const bool inPlace = in.data() == out.data();
    // The tag is checked (in constant time) after decrypting; the tag bytes
    // lie past what decrypting writes, so in-place opening keeps them.
    return out.size() >= plainLen && gcry_cipher_setiv(handle_, nonce, sizeof nonce) == 0 &&
           (ad.empty() || gcry_cipher_authenticate(handle_, ad.data(), ad.size()) == 0) &&
           gcry_cipher_final(handle_) == 0 &&
           gcry_cipher_decrypt(handle_, out.data(), plainLen, inPlace ? nullptr : in.data(), inPlace ? 0 : plainLen) ==
               0 &&
           gcry_cipher_checktag(handle_, in.data() + plainLen, kTagSize) == 0;
}

}  // namespace velmora::wg
