// Time to seal and to open one WireGuard data message, per message size:
// the device's AeadContext (libgcrypt) beside the OpenSSL EVP sequence the
// device used before (one reused context, the nonce set per message).
//
//   build/default/bin/velmora_aead_bench [ITERATIONS]
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "wireguard/core/crypto.h"

namespace {

using velmora::wg::AeadContext;
using velmora::wg::Bytes;
using velmora::wg::kTagSize;

// The EVP sequence: nonce through CipherInit, Update, Final, tag by ctrl.
class EvpAead {
public:
    EvpAead(const uint8_t* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
        cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (!ctx_ || !cipher_ || EVP_CipherInit_ex2(ctx_, cipher_, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
            throw std::runtime_error("OpenSSL ChaCha20-Poly1305 set-up failed");
    }
    ~EvpAead() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
    }
    EvpAead(const EvpAead&) = delete;
    EvpAead& operator=(const EvpAead&) = delete;

    bool run(const uint8_t nonce[12], uint8_t* data, size_t plainLen) {
        int len = 0, fin = 0;
        if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt_ ? 1 : 0, nullptr) != 1) return false;
        if (!encrypt_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + plainLen) != 1) return false;
        if (EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(plainLen)) != 1) return false;
        if (EVP_CipherFinal_ex(ctx_, data + len, &fin) != 1) return false;
        return !encrypt_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + plainLen) == 1;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    EVP_CIPHER* cipher_ = nullptr;
    bool encrypt_;
};

template <class Fn>
double nanosPerCall(int iterations, Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) fn(uint64_t(i));
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / iterations;
}

void nonceOf(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
    std::printf("%8s %14s %14s %14s %14s\n", "bytes", "gcrypt seal", "gcrypt open", "EVP seal", "EVP open");
    for (size_t size : {64, 576, 1420, 8192}) {
        std::vector<uint8_t> buf(size + kTagSize, 0x5a);
        AeadContext seal, open;
        seal.setKey(Bytes(key, 32));
        open.setKey(Bytes(key, 32));
        EvpAead evpSeal(key, true), evpOpen(key, false);
        uint8_t nonce[12];
        bool ok = true;
        const double gs = nanosPerCall(iterations, [&](uint64_t n) { ok &= seal.seal(n, Bytes(buf.data(), size), buf); });
        // Opening always checks the same sealed message, so every open succeeds.
        std::vector<uint8_t> sealed(buf);
        ok &= seal.seal(7, Bytes(sealed.data(), size), sealed);
        const double go = nanosPerCall(iterations, [&](uint64_t) {
            buf = sealed;
            ok &= open.open(7, buf, buf);
        });
        const double es = nanosPerCall(iterations, [&](uint64_t n) {
            nonceOf(n, nonce);
            ok &= evpSeal.run(nonce, buf.data(), size);
        });
        const double eo = nanosPerCall(iterations, [&](uint64_t) {
            buf = sealed;
            nonceOf(7, nonce);
            ok &= evpOpen.run(nonce, buf.data(), size);
        });
        if (!ok) {
            std::fprintf(stderr, "a seal or open failed at %zu bytes\n", size);
            return 1;
        }
        std::printf("%8zu %11.0f ns %11.0f ns %11.0f ns %11.0f ns\n", size, gs, go, es, eo);
    }
    return 0;
}
