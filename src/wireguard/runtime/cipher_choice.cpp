/*
 * Turns the cipher setting and two processor flags into a cipher kind plus a sentence for the log.
 * The checks run from cheapest to dearest: forced settings, processor flags, timing, and last the
 * loading of OpenSSL, so an early return spares the later steps. Under auto a failed step still
 * gives a usable choice on libgcrypt; only a forced OpenSSL can return an Error.
 */
#include "wireguard/runtime/cipher_choice.h"

#include <fmt/format.h>

#include "wireguard/core/openssl_data_cipher.h"

namespace velmora::wg {

CpuFeatures CpuFeatures::thisProcessor() {
    // GCC's check includes the operating system's support (XCR0) for the
    // AVX-512 register state.
    __builtin_cpu_init();
    return {__builtin_cpu_supports("avx512f") != 0, __builtin_cpu_supports("avx512vl") != 0};
}

Result<CipherChoice> chooseDataCipher(WgCipher setting, CpuFeatures cpu, const OpenSslLoader& loadOpenSsl,
                                      const CipherProber& probe) {
    const DataCipherKind& gcrypt = libgcryptDataCipher();
    if (setting == WgCipher::Libgcrypt)
        return CipherChoice{&gcrypt, "Data messages on libgcrypt (VELMORA_WG_CIPHER=libgcrypt)"};
    if (setting == WgCipher::Openssl) {
        auto openssl = loadOpenSsl();
        if (!openssl) return Error("VELMORA_WG_CIPHER=openssl: " + openssl.message());
        return CipherChoice{openssl.value(), "Data messages on OpenSSL (VELMORA_WG_CIPHER=openssl)"};
    }
    if (!(cpu.avx512f && cpu.avx512vl))
        return CipherChoice{&gcrypt, "Data messages on libgcrypt (auto: no avx512f and avx512vl)"};
    auto times = probe();
    if (!times) return CipherChoice{&gcrypt, "Data messages on libgcrypt (auto: " + times.message() + ")"};
    const ProbeTimes& t = times.value();
    const std::string figures = fmt::format("seal+open of 1420 bytes: libgcrypt {:.0f} ns, OpenSSL {:.0f} ns",
                                            t.libgcrypt.both(), t.openssl.both());
    // A tie goes to libgcrypt. Only the sums count: 900 + 1100 ns against 1000 + 800 ns is 2000
    // against 1800, so OpenSSL wins although it seals more slowly.
    if (t.libgcrypt.both() <= t.openssl.both())
        return CipherChoice{&gcrypt, "Data messages on libgcrypt (auto: " + figures + ")"};
    // The real prober loads OpenSSL in a child process, so good figures do not prove that loading
    // works here.
    auto openssl = loadOpenSsl();
    if (!openssl)
        return CipherChoice{&gcrypt, "Data messages on libgcrypt (auto: " + figures + ", but " + openssl.message() + ")"};
    return CipherChoice{openssl.value(), "Data messages on OpenSSL (auto: " + figures + ")"};
}

Result<CipherChoice> chooseDataCipher(WgCipher setting) {
    return chooseDataCipher(setting, CpuFeatures::thisProcessor(), [] { return openSslDataCipher(); },
                            [] { return probeCiphers(); });
}

}  // namespace velmora::wg
