#include "wireguard/core/openssl_data_cipher.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora::wg {
namespace {

constexpr const char* kLibCrypto = "libcrypto.so.3";

// The EVP calls the data path makes, looked up in the loaded libcrypto (the
// headers give their types only; nothing here links against it).
#define VELMORA_EVP_CALLS(X)                                                                                   \
    X(OPENSSL_init_crypto) X(EVP_CIPHER_fetch) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CipherInit_ex2) \
    X(EVP_CipherUpdate) X(EVP_CipherFinal_ex) X(EVP_CIPHER_CTX_ctrl)

struct Evp {
#define VELMORA_EVP_MEMBER(name) decltype(&::name) name = nullptr;
    VELMORA_EVP_CALLS(VELMORA_EVP_MEMBER)
#undef VELMORA_EVP_MEMBER
    EVP_CIPHER* chacha = nullptr;  // fetched once, kept for the process
};

void nonceOf(uint64_t counter, unsigned char nonce[12]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

// One EVP context with the key set; the nonce and direction are set per
// message, which keeps the key schedule.
class EvpDataCipher final : public DataCipher {
public:
    EvpDataCipher(const Evp& evp, Bytes key32) : evp_(evp), ctx_(evp.EVP_CIPHER_CTX_new()) {
        if (ctx_ == nullptr || key32.size() != kKeySize ||
            evp_.EVP_CipherInit_ex2(ctx_, evp_.chacha, key32.data(), nullptr, 1, nullptr) != 1) {
            evp_.EVP_CIPHER_CTX_free(ctx_);
            throw std::runtime_error("OpenSSL refused a ChaCha20-Poly1305 key");
        }
    }
    ~EvpDataCipher() override { evp_.EVP_CIPHER_CTX_free(ctx_); }  // wipes the key
    EvpDataCipher(const EvpDataCipher&) = delete;
    EvpDataCipher& operator=(const EvpDataCipher&) = delete;

    bool seal(uint64_t counter, Bytes in, MutBytes out) override {
        if (out.size() < in.size() + kTagSize || !start(counter, 1) || !crypt(in.data(), in.size(), out.data()))
            return false;
        return evp_.EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + in.size()) == 1;
    }

    bool open(uint64_t counter, Bytes in, MutBytes out) override {
        if (in.size() < kTagSize) return false;
        const size_t plainLen = in.size() - kTagSize;
        // OpenSSL copies the expected tag before the decryption may overwrite it.
        auto* tag = const_cast<uint8_t*>(in.data() + plainLen);
        return out.size() >= plainLen && start(counter, 0) &&
               evp_.EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
               crypt(in.data(), plainLen, out.data());
    }

private:
    bool start(uint64_t counter, int encrypt) {
        unsigned char nonce[12];
        nonceOf(counter, nonce);
        return evp_.EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt, nullptr) == 1;
    }
    // The body, then the final step (which checks the tag when opening).
    bool crypt(const uint8_t* in, size_t len, uint8_t* out) {
        int written = 0, last = 0;
        if (len > 0 && evp_.EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(len)) != 1) return false;
        return evp_.EVP_CipherFinal_ex(ctx_, out + written, &last) == 1;
    }

    const Evp& evp_;
    EVP_CIPHER_CTX* ctx_;
};

class EvpKind final : public DataCipherKind {
public:
    explicit EvpKind(Evp evp) : evp_(evp) {}
    std::string_view name() const override { return "openssl"; }
    std::unique_ptr<DataCipher> make(Bytes key32) const override {
        return std::make_unique<EvpDataCipher>(evp_, key32);
    }

private:
    Evp evp_;
};

Result<EvpKind> load() {
    // Never closed: contexts made from it live as long as the sessions.
    void* handle = ::dlopen(kLibCrypto, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error(std::string("cannot load ") + kLibCrypto + ": " + (why ? why : "unknown reason"));
    }
    Evp evp;
    std::string missing;
#define VELMORA_EVP_LOOKUP(name)                                                 \
    evp.name = reinterpret_cast<decltype(evp.name)>(::dlsym(handle, #name)); \
    if (evp.name == nullptr) missing += " " #name;
    VELMORA_EVP_CALLS(VELMORA_EVP_LOOKUP)
#undef VELMORA_EVP_LOOKUP
    if (!missing.empty()) return Error(std::string(kLibCrypto) + " lacks" + missing);
    // Nothing here prints OpenSSL's error texts: they stay unloaded.
    if (evp.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        return Error(std::string(kLibCrypto) + " failed to initialise");
    evp.chacha = evp.EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (evp.chacha == nullptr) return Error(std::string(kLibCrypto) + " offers no ChaCha20-Poly1305");
    return EvpKind(evp);
}

}  // namespace

Result<const DataCipherKind*> openSslDataCipher() {
    static const Result<EvpKind> loaded = load();
    if (!loaded) return loaded.error();
    return &loaded.value();
}

}  // namespace velmora::wg
