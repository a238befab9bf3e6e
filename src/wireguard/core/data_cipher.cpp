/*
 * Adapts AeadContext to the DataCipher interface, so that the kind handed out at the end makes one
 * cipher, with its own context, for each key it is given.
 */
#include "wireguard/core/data_cipher.h"

namespace velmora::wg {
namespace {

class GcryptDataCipher final : public DataCipher {
public:
    explicit GcryptDataCipher(Bytes key32) { context_.setKey(key32); }
    bool seal(uint64_t counter, Bytes in, MutBytes out) override { return context_.seal(counter, in, out); }
    bool open(uint64_t counter, Bytes in, MutBytes out) override { return context_.open(counter, in, out); }

private:
    AeadContext context_;
};

class GcryptKind final : public DataCipherKind {
public:
    std::string_view name() const override { return "libgcrypt"; }
    std::unique_ptr<DataCipher> make(Bytes key32) const override { return std::make_unique<GcryptDataCipher>(key32); }
};

}  // namespace

const DataCipherKind& libgcryptDataCipher() {
    // Built on the first call and kept until the process exits, so callers can hold the reference.
    static const GcryptKind kind;
    return kind;
}

}  // namespace velmora::wg
