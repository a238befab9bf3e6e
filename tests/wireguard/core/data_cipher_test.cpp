// Every library a device can seal its data messages with, checked byte for
// byte against libsodium's ChaCha20-Poly1305 (a third, independent
// implementation) at the lengths the data path meets.
#include "wireguard/core/data_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "wireguard/core/openssl_data_cipher.h"

namespace velmora::wg {
namespace {

// Runs the same checks on each data cipher library, selected by the test parameter. The name is
// resolved to a kind, the kind makes a cipher object for a key, and that object seals and opens
// messages by counter. Expected bytes come from libsodium, using a nonce of four zero bytes and
// the little-endian counter. libsodium has to be initialised before the first comparison.
std::vector<uint8_t> sodiumSeal(Bytes key, uint64_t counter, Bytes plain) {
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
    std::vector<uint8_t> out(plain.size() + kTagSize);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce, key.data());
    EXPECT_EQ(len, out.size());
    return out;
}

const DataCipherKind& kindNamed(const std::string& name) {
    if (name == "libgcrypt") return libgcryptDataCipher();
    // Every name other than "libgcrypt" ends up here. Loading can fail, and the exception makes
    // the test fail with the loader's own message.
    auto openssl = openSslDataCipher();
    if (!openssl) throw std::runtime_error(openssl.message());
    return *openssl.value();
}

class DataCipherTest : public ::testing::TestWithParam<std::string> {};

// The vectorised code of both libraries works in strides of up to 512
// bytes, so the lengths straddle those and the block edges; counters reach
// the high bytes of the nonce.
TEST_P(DataCipherTest, MatchesLibsodiumInPlaceAndApartAndRejectsAnyChange) {
    // sodium_init returns 1 when it has already run, as happens when the second library is tested
    // in the same process, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    const DataCipherKind& kind = kindNamed(GetParam());
    EXPECT_EQ(kind.name(), GetParam());
    Key key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(200 - i);
    auto enc = kind.make(key);
    auto dec = kind.make(key);
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 511, 512, 513, 1024, 1380, 1420, 1536, 4103, 65519}) {
        std::vector<uint8_t> plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 13 + n);
        // The length sits above the 40-bit constant: n = 1 gives 0x0000010102030405. The differing
        // low bytes reveal a wrong byte order in the nonce.
        const uint64_t counter = (uint64_t(n) << 40) | 0x0102030405ull;
        const std::vector<uint8_t> want = sodiumSeal(key, counter, plain);

        std::vector<uint8_t> apart(n + kTagSize);
        ASSERT_TRUE(enc->seal(counter, plain, apart)) << n;
        EXPECT_EQ(apart, want) << "out of place, length " << n;
        std::vector<uint8_t> inPlace = plain;
        inPlace.resize(n + kTagSize);
        ASSERT_TRUE(enc->seal(counter, Bytes(inPlace.data(), n), inPlace)) << n;
        EXPECT_EQ(inPlace, want) << "in place, length " << n;

        std::vector<uint8_t> opened(n);
        ASSERT_TRUE(dec->open(counter, want, opened)) << n;
        EXPECT_EQ(opened, plain) << "opened, length " << n;
        ASSERT_TRUE(dec->open(counter, inPlace, inPlace)) << n;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << "opened in place, length " << n;

        std::vector<uint8_t> bad = want;
        bad[n + kTagSize - 1] ^= 0x01;  // the tag's last byte
        EXPECT_FALSE(dec->open(counter, bad, opened)) << "changed tag, length " << n;
        // An empty message has no ciphertext byte to change, and n - 1 would wrap around.
        if (n > 0) {
            bad = want;
            bad[n - 1] ^= 0x80;
            EXPECT_FALSE(dec->open(counter, bad, opened)) << "changed ciphertext, length " << n;
        }
        // Flipping bit 63 changes only the last nonce byte, so this fails to open only if the
        // counter's top byte is really used.
        EXPECT_FALSE(dec->open(counter ^ (uint64_t(1) << 63), want, opened)) << "other counter, length " << n;
    }
}

TEST_P(DataCipherTest, RefusesShortBuffersAndOtherKeys) {
    const DataCipherKind& kind = kindNamed(GetParam());
    Key key{}, other{};
    // The keys differ in their last byte only, so a cipher that ignored the end of the key would
    // be caught.
    other[31] = 1;
    auto enc = kind.make(key);
    std::vector<uint8_t> plain(100, 7), sealed(100 + kTagSize), opened(100);
    std::vector<uint8_t> tooSmall(100 + kTagSize - 1);
    // One byte short of room for the tag must be refused, and the same object must still seal with
    // the same counter afterwards.
    EXPECT_FALSE(enc->seal(5, plain, tooSmall));
    ASSERT_TRUE(enc->seal(5, plain, sealed));
    EXPECT_FALSE(kind.make(other)->open(5, sealed, opened));
    EXPECT_FALSE(enc->open(5, Bytes(sealed.data(), kTagSize - 1), opened)) << "shorter than a tag";
    std::vector<uint8_t> shortOut(99);
    EXPECT_FALSE(enc->open(5, sealed, shortOut));
    ASSERT_TRUE(enc->open(5, sealed, opened)) << "a failure leaves the context usable";
    EXPECT_EQ(opened, plain);
}

// The library name becomes the test name suffix, so it must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, DataCipherTest, ::testing::Values("libgcrypt", "openssl"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::wg
