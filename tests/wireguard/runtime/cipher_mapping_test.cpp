// A device process maps libcrypto only when its data messages go through
// OpenSSL. Its own test program, linked like the device (without OpenSSL),
// so that nothing else has mapped libcrypto first.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "wireguard/runtime/cipher_choice.h"

namespace velmora::wg {
namespace {

bool mapsLibcrypto() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libcrypto.so") != std::string::npos;
}

bool cpuinfoHas(const std::string& flag) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string word; words >> word;)
            if (word == flag) return true;
        return false;
    }
    return false;
}

bool roundTrips(const DataCipherKind& kind) {
    Key key{};
    key[3] = 9;
    auto cipher = kind.make(key);
    std::vector<uint8_t> buf(1420 + kTagSize, 0x33);
    return cipher->seal(1, Bytes(buf.data(), 1420), buf) && cipher->open(1, buf, buf) && buf[1419] == 0x33;
}

TEST(CipherMapping, LibcryptoIsLoadedOnlyWhenOpenSslIsChosen) {
    ASSERT_FALSE(mapsLibcrypto()) << "the device's libraries bring libcrypto in";
    auto gcrypt = chooseDataCipher(WgCipher::Libgcrypt);
    ASSERT_TRUE(gcrypt) << gcrypt.message();
    EXPECT_TRUE(roundTrips(*gcrypt.value().kind));
    EXPECT_FALSE(mapsLibcrypto()) << "libgcrypt was chosen";

    const CpuFeatures cpu = CpuFeatures::thisProcessor();
    if (!(cpu.avx512f && cpu.avx512vl)) {
        auto automatic = chooseDataCipher(WgCipher::Auto);
        ASSERT_TRUE(automatic) << automatic.message();
        EXPECT_EQ(automatic.value().kind->name(), "libgcrypt");
        EXPECT_FALSE(mapsLibcrypto()) << "auto on a processor without AVX-512";
    }

    auto openssl = chooseDataCipher(WgCipher::Openssl);
    ASSERT_TRUE(openssl) << openssl.message();
    EXPECT_EQ(openssl.value().kind->name(), "openssl");
    EXPECT_TRUE(mapsLibcrypto());
    EXPECT_TRUE(roundTrips(*openssl.value().kind));
}

// The device program run as its own timing helper prints both libraries'
// figures, plausible ones: a 1420-byte message takes more than 50 ns and
// less than a millisecond to seal or open on any machine this runs on.
TEST(CipherMapping, DeviceProgramTimesBothLibrariesWhenAsked) {
    const std::string command = std::string(VELMORA_BIN_DIR) + "/velmora-wg " + kCipherProbeFlag;
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    ProbeTimes t;
    const int fields = std::fscanf(out, "libgcrypt %lf %lf\nopenssl %lf %lf", &t.libgcrypt.seal, &t.libgcrypt.open,
                                   &t.openssl.seal, &t.openssl.open);
    const int status = ::pclose(out);
    ASSERT_EQ(fields, 4);
    EXPECT_EQ(status, 0);
    for (double ns : {t.libgcrypt.seal, t.libgcrypt.open, t.openssl.seal, t.openssl.open}) {
        EXPECT_GT(ns, 50);
        EXPECT_LT(ns, 1e6);
    }
}

// The processor check agrees with what the kernel reports (its flags also
// require the operating system's support for the registers).
TEST(CipherMapping, ProcessorFeaturesMatchTheKernelsFlags) {
    const CpuFeatures cpu = CpuFeatures::thisProcessor();
    EXPECT_EQ(cpu.avx512f, cpuinfoHas("avx512f"));
    EXPECT_EQ(cpu.avx512vl, cpuinfoHas("avx512vl"));
}

}  // namespace
}  // namespace velmora::wg
