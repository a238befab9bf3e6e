#include "wireguard/core/crypto.h"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace velmora::wg {

namespace {

// Fetched once and never changed: read-only after the first use.
const EVP_MD* blake2sMd() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md) throw std::runtime_error("OpenSSL lacks BLAKE2S-256");
    return md;
}

EVP_MAC* blake2sMac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!mac) throw std::runtime_error("OpenSSL lacks BLAKE2SMAC");
    return mac;
}

const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) throw std::runtime_error("OpenSSL lacks ChaCha20-Poly1305");
    return c;
}

bool sodiumReady() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void nonce96(uint64_t counter, uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void secureWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool constantTimeEqual(Bytes a, Bytes b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isAllZero(Bytes a) {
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

void blake2s(std::initializer_list<Bytes> parts, MutBytes out32) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) == 1;
    for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out32.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 32) throw std::runtime_error("BLAKE2s failed");
}

void mac16(Bytes key, std::initializer_list<Bytes> parts, MutBytes out16) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
    size_t size = kMacSize, outLen = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_MAC_final(ctx, out16.data(), &outLen, out16.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok || outLen != kMacSize) throw std::runtime_error("BLAKE2s MAC failed");
}

void mac16(Bytes key, Bytes data, MutBytes out16) { mac16(key, {data}, out16); }

void hmacBlake2s(Bytes key, Bytes data, MutBytes out32) {
    unsigned len = 0;
    if (!HMAC(blake2sMd(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out32.data(), &len) ||
        len != 32)
        throw std::runtime_error("HMAC-BLAKE2s failed");
}

void kdf(Bytes chainingKey, Bytes input, MutBytes out1, MutBytes out2, MutBytes out3) {
    SecretKey prk, t;
    Secret<kKeySize + 1> buf;
    hmacBlake2s(chainingKey, input, prk);
    buf.b[0] = 1;
    hmacBlake2s(prk, Bytes(buf.data(), 1), t);
    std::memcpy(out1.data(), t.data(), kKeySize);
    if (out2.empty()) return;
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
    out.b[31] = static_cast<uint8_t>((out.b[31] & 127) | 64);
}

void publicKeyOf(const SecretKey& priv, Key& out) {
    sodiumReady();
    if (crypto_scalarmult_base(out.data(), priv.data()) != 0) out.fill(0);
}

bool dh(const SecretKey& priv, Bytes pub, SecretKey& out) {
    sodiumReady();
    if (pub.size() != kKeySize || crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
        out.wipe();
        return false;
    }
    return !out.isZero();
}

bool aeadSeal(Bytes key, uint64_t counter, Bytes plain, Bytes ad, MutBytes out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t nonce[12];
    nonce96(counter, nonce);
    int len = 0, fin = 0;
    bool ok = ctx && EVP_EncryptInit_ex2(ctx, chachaPoly(), key.data(), nonce, nullptr) == 1 &&
              (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
              EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool aeadOpen(Bytes key, uint64_t counter, Bytes sealed, Bytes ad, MutBytes out) {
    if (sealed.size() < kTagSize) return false;
    size_t plainLen = sealed.size() - kTagSize;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t nonce[12];
    nonce96(counter, nonce);
    uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + plainLen, kTagSize);
    int len = 0, fin = 0;
    bool ok = ctx && EVP_DecryptInit_ex2(ctx, chachaPoly(), key.data(), nonce, nullptr) == 1 &&
              (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
              EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(plainLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) secureWipe(out.data(), plainLen);
    return ok;
}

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

namespace {

// libgcrypt wants its version check before first use; the check also
// initialises it. Secure memory is not needed: cipher handles are wiped
// when closed.
bool gcryptReady() {
    static const bool ok = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ok;
}

}  // namespace

AeadContext::AeadContext() : handle_(nullptr) {
    if (!gcryptReady() || gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0)
        throw std::runtime_error("libgcrypt lacks ChaCha20-Poly1305");
}

AeadContext::~AeadContext() { gcry_cipher_close(handle_); }  // wipes the key schedule

void AeadContext::setKey(Bytes key32) {
    if (key32.size() != kKeySize || gcry_cipher_setkey(handle_, key32.data(), key32.size()) != 0)
        throw std::runtime_error("ChaCha20-Poly1305 key setup failed");
}

bool AeadContext::seal(uint64_t counter, Bytes in, MutBytes out) {
    uint8_t nonce[12];
    nonce96(counter, nonce);
    // libgcrypt works in place when given no separate input.
    const bool inPlace = in.data() == out.data();
    return out.size() >= in.size() + kTagSize && gcry_cipher_setiv(handle_, nonce, sizeof nonce) == 0 &&
           gcry_cipher_final(handle_) == 0 &&
           gcry_cipher_encrypt(handle_, out.data(), in.size(), inPlace ? nullptr : in.data(),
                               inPlace ? 0 : in.size()) == 0 &&
           gcry_cipher_gettag(handle_, out.data() + in.size(), kTagSize) == 0;
}

bool AeadContext::open(uint64_t counter, Bytes in, MutBytes out) {
    if (in.size() < kTagSize) return false;
    const size_t plainLen = in.size() - kTagSize;
    uint8_t nonce[12];
    nonce96(counter, nonce);
    const bool inPlace = in.data() == out.data();
    // The tag is checked (in constant time) after decrypting; the tag bytes
    // lie past what decrypting writes, so in-place opening keeps them.
    return out.size() >= plainLen && gcry_cipher_setiv(handle_, nonce, sizeof nonce) == 0 &&
           gcry_cipher_final(handle_) == 0 &&
           gcry_cipher_decrypt(handle_, out.data(), plainLen, inPlace ? nullptr : in.data(), inPlace ? 0 : plainLen) ==
               0 &&
           gcry_cipher_checktag(handle_, in.data() + plainLen, kTagSize) == 0;
}

}  // namespace velmora::wg
