// CPU time to seal and to open one WireGuard data message, per message size,
// through each library a device can choose for its data messages (the
// contexts the device uses: one per key, the nonce set per message).
//
//   build/default/bin/velmora_aead_bench [ITERATIONS]
//   build/default/bin/velmora_aead_bench --per-gib [ITERATIONS]
//
// The second form prints, per library, the nanoseconds to seal and to open a
// 1420-byte message (the tunnel's MTU) and what sealing plus opening cost
// per GiB of such messages, in CPU seconds: the best of five rounds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wireguard/core/data_cipher.h"
#include "wireguard/core/openssl_data_cipher.h"
#include "wireguard/runtime/cipher_probe.h"

namespace {

using velmora::wg::DataCipherKind;
using velmora::wg::timeCipher;

}  // namespace

int main(int argc, char** argv) {
    const bool perGib = argc > 1 && std::strcmp(argv[1], "--per-gib") == 0;
    const int argIndex = perGib ? 2 : 1;
    const int iterations = argc > argIndex ? std::atoi(argv[argIndex]) : (perGib ? 50000 : 200000);
    std::vector<const DataCipherKind*> kinds{&velmora::wg::libgcryptDataCipher()};
    if (auto openssl = velmora::wg::openSslDataCipher(); openssl) kinds.push_back(openssl.value());
    else std::fprintf(stderr, "OpenSSL left out: %s\n", openssl.message().c_str());

    if (perGib) {
        constexpr size_t kMessage = 1420;
        const double messagesPerGib = double(1u << 30) / kMessage;
        for (const DataCipherKind* kind : kinds) {
            auto best = timeCipher(*kind, kMessage, iterations, 5);
            if (!best) {
                std::fprintf(stderr, "%s\n", best.message().c_str());
                return 1;
            }
            std::printf("%s %.0f %.0f %.3f\n", std::string(kind->name()).c_str(), best.value().seal,
                        best.value().open, best.value().both() * messagesPerGib / 1e9);
        }
        return 0;
    }

    std::printf("%8s", "bytes");
    for (const DataCipherKind* kind : kinds) {
        const std::string name(kind->name());
        std::printf(" %14s %14s", (name + " seal").c_str(), (name + " open").c_str());
    }
    std::printf("\n");
    for (size_t size : {64, 576, 1420, 8192}) {
        std::printf("%8zu", size);
        for (const DataCipherKind* kind : kinds) {
            auto t = timeCipher(*kind, size, iterations, 1);
            if (!t) {
                std::fprintf(stderr, "%s at %zu bytes\n", t.message().c_str(), size);
                return 1;
            }
            std::printf(" %11.0f ns %11.0f ns", t.value().seal, t.value().open);
        }
        std::printf("\n");
    }
    return 0;
}
