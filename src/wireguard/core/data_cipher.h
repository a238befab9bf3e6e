// The ChaCha20-Poly1305 of data messages behind one small interface, so that
// a device can seal and open with whichever library is fastest on its
// processor. The implementation is chosen once, when a device starts; per
// message it costs one virtual call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "wireguard/core/crypto.h"

namespace velmora::wg {

// One session key in one library's reusable context. `in` and `out` may be
// the same buffer. Sealing writes in.size() + 16 bytes, opening
// in.size() - 16; false when `out` is too small or (opening) the tag does
// not match. The protocol's nonce: 32 zero bits, then the 64-bit counter
// little-endian.
class DataCipher {
public:
    virtual ~DataCipher() = default;
    virtual bool seal(uint64_t counter, Bytes in, MutBytes out) = 0;
    virtual bool open(uint64_t counter, Bytes in, MutBytes out) = 0;
};

// A library that provides DataCipher contexts. Kinds are long-lived
// objects (one per library and process); a core keeps a reference.
class DataCipherKind {
public:
    virtual ~DataCipherKind() = default;
    // "libgcrypt", "openssl": the value of the setting that forces it.
    virtual std::string_view name() const = 0;
    // A context holding `key32` (throws like AeadContext when the library fails).
    virtual std::unique_ptr<DataCipher> make(Bytes key32) const = 0;
};

// libgcrypt (the AeadContext the handshake uses too): the default, and the
// faster one on processors without AVX-512.
const DataCipherKind& libgcryptDataCipher();

}  // namespace velmora::wg
