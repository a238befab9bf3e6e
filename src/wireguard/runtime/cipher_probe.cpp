/*
 * Times both libraries in a child process and carries the figures back as text. probeCiphers
 * starts the running executable with the probe flag; there cipherProbeMain has timeCipher measure
 * each library in turn, keeps the lowest times and prints them for the parent to parse. The printf
 * and sscanf formats must therefore change together.
 */
#include "wireguard/runtime/cipher_probe.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/child_output.h"
#include "wireguard/core/openssl_data_cipher.h"

namespace velmora::wg {
namespace {

constexpr size_t kProbeBytes = 1420;  // a full data message at the default MTU
// About 2 x 5 x 400 x 2.3 us: a few milliseconds, then the best round.
constexpr int kProbeMessages = 400;
constexpr int kProbeRounds = 5;

// Thread CPU time stands still while the thread is descheduled, so other processes taking the
// processor do not count as cipher time.
double threadCpuNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

}  // namespace

Result<CipherTiming> timeCipher(const DataCipherKind& kind, size_t bytes, int messages, int rounds) {
    Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    auto sealer = kind.make(key);
    auto opener = kind.make(key);
    std::vector<uint8_t> buf(bytes + kTagSize, 0x5a), sealed(bytes + kTagSize);
    // This message stays intact as the input of every open below, which must pass the same
    // counter, 7, to authenticate it.
    if (!sealer->seal(7, Bytes(buf.data(), bytes), sealed)) return Error(std::string(kind.name()) + " failed to seal");
    // Far above any real time, so the first round replaces both values.
    CipherTiming best{1e18, 1e18};
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        double start = threadCpuNanos();
        // Failures gather in ok and are reported after the loops, which keeps error handling out
        // of the timed part.
        for (int i = 0; i < messages; ++i) ok &= sealer->seal(uint64_t(i), Bytes(buf.data(), bytes), buf);
        best.seal = std::min(best.seal, (threadCpuNanos() - start) / messages);
        // Opening always checks the same sealed message, so every open succeeds.
        start = threadCpuNanos();
        for (int i = 0; i < messages; ++i) {
            // Opening in place overwrites the ciphertext, so each pass needs a fresh copy. The
            // copy is timed too, at the same size for either library.
            std::copy(sealed.begin(), sealed.end(), buf.begin());
            ok &= opener->open(7, buf, buf);
        }
        best.open = std::min(best.open, (threadCpuNanos() - start) / messages);
    }
    if (!ok) return Error(std::string(kind.name()) + " failed to seal or open");
    return best;
}

int cipherProbeMain() {
    auto openssl = openSslDataCipher();
    if (!openssl) {
        std::fprintf(stderr, "%s\n", openssl.message().c_str());
        return 1;
    }
    // Alternated, so that both see the machine's load alike.
    auto gcrypt = timeCipher(libgcryptDataCipher(), kProbeBytes, kProbeMessages, 1);
    auto evp = timeCipher(*openssl.value(), kProbeBytes, kProbeMessages, 1);
    // Starts at 1 because the calls above were the first round.
    for (int round = 1; round < kProbeRounds && gcrypt && evp; ++round) {
        auto g = timeCipher(libgcryptDataCipher(), kProbeBytes, kProbeMessages, 1);
        auto e = timeCipher(*openssl.value(), kProbeBytes, kProbeMessages, 1);
        if (!g || !e) return 1;
        // Seal and open are minimised separately: rounds of 900/1100 and 950/1000 give 900/1000, a
        // pair no single round measured.
        gcrypt = CipherTiming{std::min(gcrypt.value().seal, g.value().seal), std::min(gcrypt.value().open, g.value().open)};
        evp = CipherTiming{std::min(evp.value().seal, e.value().seal), std::min(evp.value().open, e.value().open)};
    }
    if (!gcrypt || !evp) return 1;
    std::printf("libgcrypt %.0f %.0f\nopenssl %.0f %.0f\n", gcrypt.value().seal, gcrypt.value().open,
                evp.value().seal, evp.value().open);
    return 0;
}

Result<ProbeTimes> probeCiphers() {
    auto ran = runForOutput({"/proc/self/exe", kCipherProbeFlag}, 256);
    if (!ran) return ran.error().wrap("cannot time the ciphers: ");
    if (ran.value().status != 0) return Error("the cipher timing failed");
    const std::string& said = ran.value().said;
    ProbeTimes times;
    // sscanf returns how many numbers it converted, so cut-off or foreign output gives fewer than
    // 4 and is refused.
    if (std::sscanf(said.c_str(), "libgcrypt %lf %lf\nopenssl %lf %lf", &times.libgcrypt.seal, &times.libgcrypt.open,
                    &times.openssl.seal, &times.openssl.open) != 4)
        return Error("the cipher timing said \"" + said.substr(0, 80) + "\"");
    return times;
}

}  // namespace velmora::wg
