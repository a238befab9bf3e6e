// ChaCha20-Poly1305 of data messages on OpenSSL's EVP layer, faster than
// libgcrypt on processors with AVX-512 (bench/README.md). libcrypto is
// loaded on the first call only, so a device that seals with libgcrypt
// never maps it.
#pragma once

#include "platform/result.h"
#include "wireguard/core/data_cipher.h"

namespace velmora::wg {

// Loads libcrypto (once per process; it stays loaded) and returns its kind,
// or why it cannot be used.
Result<const DataCipherKind*> openSslDataCipher();

}  // namespace velmora::wg
