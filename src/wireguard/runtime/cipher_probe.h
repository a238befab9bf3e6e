// Timing the data-message libraries against each other. Which one is faster
// depends on more than the processor's features (on some AVX-512 machines
// OpenSSL leads, on others libgcrypt: bench/README.md), so `auto` measures.
// The measurement runs in a short-lived copy of the device program, so a
// device that ends up on libgcrypt never maps libcrypto.
#pragma once

#include <cstddef>

#include "platform/result.h"
#include "wireguard/core/data_cipher.h"

namespace velmora::wg {

// CPU nanoseconds to seal and to open one message.
struct CipherTiming {
    double seal = 0;
    double open = 0;
    double both() const { return seal + open; }
};

// The best of `rounds` rounds of `messages` seals, then as many opens, of
// `bytes`-byte messages with one context each. Fails when a seal or open fails.
Result<CipherTiming> timeCipher(const DataCipherKind& kind, size_t bytes, int messages, int rounds);

struct ProbeTimes {
    CipherTiming libgcrypt, openssl;
};

// The argument that makes a device program measure both libraries, print
// the figures and exit (instead of starting a device).
inline constexpr const char* kCipherProbeFlag = "--data-cipher-probe";
// That program's side: prints "libgcrypt SEAL OPEN\nopenssl SEAL OPEN\n"
// (nanoseconds for 1420-byte messages) and returns its exit status.
int cipherProbeMain();
// Runs this program (/proc/self/exe) with kCipherProbeFlag and reads its figures.
Result<ProbeTimes> probeCiphers();

}  // namespace velmora::wg
