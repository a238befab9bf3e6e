// Which library a device seals its data messages with, for each setting,
// kind of processor and timing, and when OpenSSL cannot be loaded.
#include "wireguard/runtime/cipher_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::wg {
namespace {

// A stand-in for OpenSSL's kind, so the choice is seen without loading it.
class NamedKind final : public DataCipherKind {
public:
    std::string_view name() const override { return "openssl"; }
    // The test reads only the kind's name, so no cipher is needed.
    std::unique_ptr<DataCipher> make(Bytes) const override { return nullptr; }
};

enum class Timing { OpenSslFaster, LibgcryptFaster, Fails };

// Loading and timing are passed in as callbacks, which lets each case see whether they ran. Auto
// needs both processor features, then a faster OpenSSL, then a successful load, and falls back to
// libgcrypt at the first that fails. An explicit setting skips the features and the timing, and a
// failed load is then an error, not a fallback.
TEST(CipherChoice, FollowsTheSettingTheProcessorAndTheTiming) {
    const NamedKind openssl;
    // The values are avx512f, then avx512vl; foundationOnly has just the first, which is not
    // enough for auto.
    const CpuFeatures avx512{true, true}, avx2{false, false}, foundationOnly{true, false};
    struct Case {
        WgCipher setting;
        CpuFeatures cpu;
        Timing timing;
        bool loads;        // whether loading OpenSSL succeeds
        std::string want;  // the chosen kind's name, or "error"
        bool timed, loaded;  // whether the timing ran and OpenSSL was loaded here
        std::string said;  // part of the reason (or of the error)
    };
    const Case cases[] = {
        {WgCipher::Auto, avx512, Timing::OpenSslFaster, true, "openssl", true, true,
         "OpenSSL (auto: seal+open of 1420 bytes: libgcrypt 2300 ns, OpenSSL 2000 ns)"},
        {WgCipher::Auto, avx512, Timing::LibgcryptFaster, true, "libgcrypt", true, false,
         "libgcrypt (auto: seal+open of 1420 bytes: libgcrypt 2000 ns, OpenSSL 2400 ns)"},
        {WgCipher::Auto, avx512, Timing::Fails, true, "libgcrypt", true, false, "auto: the cipher timing failed"},
        {WgCipher::Auto, avx512, Timing::OpenSslFaster, false, "libgcrypt", true, true, "but cannot load libcrypto"},
        {WgCipher::Auto, avx2, Timing::OpenSslFaster, true, "libgcrypt", false, false, "no avx512f and avx512vl"},
        {WgCipher::Auto, foundationOnly, Timing::OpenSslFaster, true, "libgcrypt", false, false, "no avx512f"},
        {WgCipher::Libgcrypt, avx512, Timing::OpenSslFaster, true, "libgcrypt", false, false,
         "VELMORA_WG_CIPHER=libgcrypt"},
        {WgCipher::Openssl, avx2, Timing::LibgcryptFaster, true, "openssl", false, true, "VELMORA_WG_CIPHER=openssl"},
        {WgCipher::Openssl, avx512, Timing::OpenSslFaster, false, "error", false, true,
         "VELMORA_WG_CIPHER=openssl: cannot load libcrypto"},
    };
    for (const Case& c : cases) {
        // All cases share the same assertions, so this tells which one failed. The scoped enums
        // have no stream output, hence the casts to int.
        SCOPED_TRACE(::testing::Message() << "setting " << int(c.setting) << ", avx512f " << c.cpu.avx512f
                                          << ", avx512vl " << c.cpu.avx512vl << ", timing " << int(c.timing)
                                          << ", loads " << c.loads);
        bool timed = false, loaded = false;
        auto choice = chooseDataCipher(
            c.setting, c.cpu,
            [&]() -> Result<const DataCipherKind*> {
                // Set before the load can fail, so a failed attempt counts as loaded too.
                loaded = true;
                if (!c.loads) return Error("cannot load libcrypto.so.3: not here");
                // The choice keeps this pointer, so the kind is declared outside the loop and
                // outlives every choice.
                return &openssl;
            },
            [&]() -> Result<ProbeTimes> {
                timed = true;
                if (c.timing == Timing::Fails) return Error("the cipher timing failed");
                // Seal and open are added up per library: libgcrypt 1200 + 1100 = 2300 ns against
                // OpenSSL 1000 + 1000 = 2000 ns, the figures the reason must quote.
                if (c.timing == Timing::OpenSslFaster) return ProbeTimes{{1200, 1100}, {1000, 1000}};
                return ProbeTimes{{1000, 1000}, {1200, 1200}};
            });
        EXPECT_EQ(timed, c.timed);
        EXPECT_EQ(loaded, c.loaded) << "libcrypto must be loaded only when OpenSSL is the choice";
        // A failed choice has no reason, so its error message is searched instead.
        const std::string said = choice ? choice.value().reason : choice.message();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.want == "error") {
            EXPECT_FALSE(choice);
            continue;
        }
        ASSERT_TRUE(choice) << choice.message();
        EXPECT_EQ(choice.value().kind->name(), c.want);
        // rfind from position 0 matches only at the start, so the reason must open with the
        // library chosen, even when it mentions the other one later.
        EXPECT_EQ(said.rfind(std::string("Data messages on ") + (c.want == "openssl" ? "OpenSSL" : "libgcrypt"), 0), 0u)
            << said;
    }
}

}  // namespace
}  // namespace velmora::wg
