// Bench-only: data messages copied instead of encrypted, so that a pair of
// such devices costs everything a device does but the cipher. Linked only
// into velmora-wg-copy-cipher, which is never installed.
#pragma once

#include "wireguard/runtime/cipher_choice.h"

namespace velmora::wg {

CipherChoice benchCopyCipher();

}  // namespace velmora::wg
