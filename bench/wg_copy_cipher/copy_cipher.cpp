/*
 * Implements the DataCipher interface by copying message bytes, with one shared CopyKind that
 * ignores the key and makes a new, stateless CopyCipher per request.
 */
#include "copy_cipher.h"

#include <cstring>

namespace velmora::wg {
namespace {

// Moves the bytes as an in-place or out-of-place cipher would and writes a
// zero tag; opening accepts any tag.
class CopyCipher final : public DataCipher {
public:
    bool seal(uint64_t, Bytes in, MutBytes out) override {
        if (out.size() < in.size() + kTagSize) return false;
        // In-place calls skip the copy; memmove also allows ranges that partly overlap.
        if (in.data() != out.data() && !in.empty()) std::memmove(out.data(), in.data(), in.size());
        std::memset(out.data() + in.size(), 0, kTagSize);
        return true;
    }
    bool open(uint64_t, Bytes in, MutBytes out) override {
        // The length test comes first because sizes are unsigned: a message shorter than the tag
        // would wrap the subtraction.
        if (in.size() < kTagSize || out.size() < in.size() - kTagSize) return false;
        if (in.data() != out.data() && in.size() > kTagSize) std::memmove(out.data(), in.data(), in.size() - kTagSize);
        return true;
    }
};

class CopyKind final : public DataCipherKind {
public:
    std::string_view name() const override { return "copy"; }
    std::unique_ptr<DataCipher> make(Bytes) const override { return std::make_unique<CopyCipher>(); }
};

}  // namespace

CipherChoice benchCopyCipher() {
    // Static, so the pointer returned in the CipherChoice stays valid.
    static const CopyKind kind;
    return {&kind, "Data messages on copy (bench-only build: copied, not encrypted)"};
}

}  // namespace velmora::wg
