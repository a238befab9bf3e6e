// Known-answer values (computed with an independent BLAKE2s implementation)
// and round trips of the primitive wrappers.
#include "wireguard/core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "wireguard/core/noise.h"
#include "wireguard/core/tai64n.h"
#include "wireguard/core/uapi_config.h"

namespace velmora::wg {
namespace {

// Checks the hash, key derivation, X25519, AEAD and timestamp functions in three ways: against
// fixed hex values, against OpenSSL's ChaCha20-Poly1305, and by undoing an operation with its
// inverse. Most AEAD expectations come from one chain: a fixed key and a counter go through the
// reference and the tested code, whose bytes must match before opening is tried. Each opening is
// then repeated with one input changed and must fail. The tests share helpers but no state, so
// they can run in any order.
Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ChaCha20-Poly1305 as another library computes it: the reference the
// wrappers are checked against.
std::vector<uint8_t> referenceSeal(Bytes key, uint64_t counter, Bytes plain, Bytes ad) {
    // The 12-byte nonce is four zero bytes followed by the counter, low byte first: counter 1000
    // (0x3e8) gives 00 00 00 00 e8 03 and then six zeros.
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
    std::vector<uint8_t> out(plain.size() + kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The && chain keeps the order EVP needs and stops at the first failure. Associated data goes
    // in first, with a null output pointer, and the tag can be read only after the final call. It
    // lands right behind the ciphertext, at offset plain.size().
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
        (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) == 1) &&
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // ok is checked after the context is freed, so a failure leaks nothing. It has to be EXPECT,
    // because ASSERT returns without a value and this function returns one.
    EXPECT_TRUE(ok);
    return out;
}

Key counting() {
    Key k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

TEST(Crypto, Blake2sKnownAnswers) {
    Key out;
    // The pieces are hashed as one stream, so "a" and "bc" must give the digest of "abc".
    blake2s({text("a"), text("bc")}, out);
    EXPECT_EQ(hexKey(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    Mac mac;
    // The same key and message go through both keyed functions. The first yields 16 bytes and the
    // second 32, and neither is a prefix of the other.
    mac16(counting(), text("hello"), mac);
    EXPECT_EQ(hexKey(mac), "1f946dc212a39570bc06fd378517a91e");
    hmacBlake2s(counting(), text("hello"), out);
    EXPECT_EQ(hexKey(out), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
}

TEST(Crypto, KdfKnownAnswers) {
    Key t1, t2, t3;
    // All three outputs come from one call and are compared separately, so swapping two of them
    // would fail.
    kdf(counting(), text("in"), t1, t2, t3);
    EXPECT_EQ(hexKey(t1), "540b3bf07c384a92662f1f1f22cddd3a1b1ecfd48cd6b259b95fceac5a5b736b");
    EXPECT_EQ(hexKey(t2), "c3c08a2b6876d423e74eb7cd1ba9e44b5633091c51e950adcfc8a822a51a727d");
    EXPECT_EQ(hexKey(t3), "4aec318f00a4134757316bb9cf3fe1ed4c084e9858b0e6013844afaeb7312d6c");
}

TEST(Crypto, NoiseConstructionConstants) {
    // Both peers must start a handshake from these same two values; one different byte would end
    // interoperation.
    EXPECT_EQ(hexKey(initialChainingKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(hexKey(initialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Crypto, X25519AgreesAndRejectsLowOrder) {
    SecretKey a, b, ab, ba;
    generatePrivateKey(a);
    generatePrivateKey(b);
    Key pa, pb;
    publicKeyOf(a, pa);
    publicKeyOf(b, pb);
    ASSERT_TRUE(dh(a, pb, ab));
    ASSERT_TRUE(dh(b, pa, ba));
    EXPECT_TRUE(constantTimeEqual(ab, ba));
    Key zero{};
    // ab still holds the good secret from above, so the zero check that follows proves that a
    // refused exchange overwrites its output.
    EXPECT_FALSE(dh(a, zero, ab));
    EXPECT_TRUE(ab.isZero());
    Key one{};
    one[0] = 1;  // the identity point, order 1
    EXPECT_FALSE(dh(a, one, ab));
}

// RFC 7748 section 6.1 Alice/Bob.
TEST(Crypto, X25519Rfc7748) {
    SecretKey alice;
    // This scalar is not clamped: its first byte, 0x77, has the low three bits set. The expected
    // results appear only if X25519 clamping is applied on the way.
    ASSERT_TRUE(parseHexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", alice));
    Key pub;
    publicKeyOf(alice, pub);
    EXPECT_EQ(hexKey(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Key bobPub;
    ASSERT_TRUE(parseHexKey("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", bobPub));
    SecretKey shared;
    ASSERT_TRUE(dh(alice, bobPub, shared));
    EXPECT_EQ(hexKey(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Crypto, AeadRoundTripAndTamper) {
    Key key = counting();
    const std::string msg = "a datagram of some length";
    std::vector<uint8_t> sealed(msg.size() + kTagSize), opened(msg.size());
    ASSERT_TRUE(aeadSeal(key, 7, text(msg), text("ad"), sealed));
    EXPECT_EQ(sealed, referenceSeal(key, 7, text(msg), text("ad")));
    EXPECT_TRUE(aeadOpen(key, 7, sealed, text("ad"), opened));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), msg);
    EXPECT_FALSE(aeadOpen(key, 8, sealed, text("ad"), opened));
    EXPECT_FALSE(aeadOpen(key, 7, sealed, text("AD"), opened));
    // The damage comes last because sealed stays changed; the two failures above must be due to
    // the counter and the associated data alone.
    sealed[3] ^= 1;
    EXPECT_FALSE(aeadOpen(key, 7, sealed, text("ad"), opened));

    // The data-path context gives the same bytes as the one-shot form, in place.
    std::vector<uint8_t> buf(msg.begin(), msg.end());
    // Growing the buffer by a tag lets seal read the first msg.size() bytes and write ciphertext
    // and tag over the same memory.
    buf.resize(msg.size() + kTagSize);
    std::vector<uint8_t> oneShot(msg.size() + kTagSize);
    ASSERT_TRUE(aeadSeal(key, 99, text(msg), {}, oneShot));
    AeadContext enc, dec;
    enc.setKey(key);
    dec.setKey(key);
    ASSERT_TRUE(enc.seal(99, Bytes(buf.data(), msg.size()), buf));
    EXPECT_EQ(buf, oneShot);
    ASSERT_TRUE(dec.open(99, buf, buf));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(msg.size())), msg);
    // oneShot is the input here because buf was opened in place and no longer holds the
    // ciphertext.
    EXPECT_FALSE(dec.open(100, oneShot, buf));
    EXPECT_TRUE(dec.open(99, oneShot, buf));  // a failure leaves the context usable
}

// The data-path context agrees byte for byte with another library's
// ChaCha20-Poly1305 at every length the data path meets (the vectorised
// code works in 512-byte strides, so the lengths straddle those and the
// block edges), in place and out of place, and a changed tag or
// ciphertext byte must fail to open.
TEST(Crypto, DataPathContextMatchesTheReferenceAtEveryLength) {
    Key key = counting();
    AeadContext enc, dec;
    enc.setKey(key);
    dec.setKey(key);
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 511, 512, 513, 1023, 1024, 1025, 1380, 1420, 1536, 4103, 65519}) {
        std::vector<uint8_t> plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31 + n);
        // Every length gets its own counter, so two different plaintexts never share a nonce under
        // this key.
        const uint64_t counter = 1000 + n;
        const std::vector<uint8_t> want = referenceSeal(key, counter, plain, {});

        std::vector<uint8_t> apart(n + kTagSize);
        ASSERT_TRUE(enc.seal(counter, plain, apart)) << n;
        EXPECT_EQ(apart, want) << "out of place, length " << n;
        std::vector<uint8_t> inPlace = plain;
        inPlace.resize(n + kTagSize);
        ASSERT_TRUE(enc.seal(counter, Bytes(inPlace.data(), n), inPlace)) << n;
        EXPECT_EQ(inPlace, want) << "in place, length " << n;

        std::vector<uint8_t> opened(n);
        ASSERT_TRUE(dec.open(counter, want, opened)) << n;
        EXPECT_EQ(opened, plain) << "opened, length " << n;
        ASSERT_TRUE(dec.open(counter, inPlace, inPlace)) << n;
        // inPlace is still n + kTagSize long, so comparing whole vectors would fail; only the
        // first n bytes are plaintext.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << "opened in place, length " << n;

        std::vector<uint8_t> bad = want;
        bad[n] ^= 0x80;  // the tag's first byte
        EXPECT_FALSE(dec.open(counter, bad, opened)) << "changed tag, length " << n;
        if (n > 0) {
            // Starting again from want undoes the tag change, so the ciphertext byte is the only
            // difference.
            bad = want;
            bad[n / 2] ^= 1;
            EXPECT_FALSE(dec.open(counter, bad, opened)) << "changed ciphertext, length " << n;
        }
        EXPECT_FALSE(dec.open(counter + 1, want, opened)) << "other counter, length " << n;
    }
}

TEST(Crypto, XaeadRoundTrip) {
    Key key = counting();
    std::array<uint8_t, kXNonceSize> nonce{};
    nonce[0] = 9;
    Mac cookie{}, out{};
    // A nonzero byte keeps the cookie distinct from the zeroed out, so the comparison cannot pass
    // on an untouched output.
    cookie[1] = 42;
    std::array<uint8_t, kMacSize + kTagSize> sealed{};
    xaeadSeal(key, nonce, cookie, text("mac1"), sealed);
    ASSERT_TRUE(xaeadOpen(key, nonce, sealed, text("mac1"), out));
    EXPECT_EQ(out, cookie);
    EXPECT_FALSE(xaeadOpen(key, nonce, sealed, text("mac2"), out));
}

TEST(Tai64n, EncodesAndOrders) {
    using namespace std::chrono;
    auto t = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789));
    Tai64n s = tai64n(t);
    // 2^62 + 10 + seconds, big-endian; nanoseconds rounded down to 2^24 ns.
    EXPECT_EQ(hexKey(s), "400000006553f10a07000000");
    EXPECT_FALSE(tai64nAfter(tai64n(t + 1ms), s));  // same 16 ms bucket
    // Adding 20 ms gives 143,456,789 ns, which rounds down to 0x08000000 and is later than
    // 0x07000000. Adding 1 ms stays at 0x07000000, and an equal stamp does not count as after.
    EXPECT_TRUE(tai64nAfter(tai64n(t + 20ms), s));
    EXPECT_TRUE(tai64nAfter(tai64n(t + 1s), tai64n(t + 900ms)));  // seconds field wins
}

}  // namespace
}  // namespace velmora::wg
