// Which library seals and opens a device's data messages: the setting
// (VELMORA_WG_CIPHER) forces one; `auto` judges by the processor.
#pragma once

#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/settings.h"
#include "wireguard/core/data_cipher.h"
#include "wireguard/runtime/cipher_probe.h"

namespace velmora::wg {

// The processor features that make OpenSSL a candidate: its ChaCha20 and
// Poly1305 have AVX-512VL code, which outruns libgcrypt's on some AVX-512
// processors and not on others; on AVX2 alone libgcrypt leads
// (bench/README.md has the figures).
struct CpuFeatures {
    bool avx512f = false;
    bool avx512vl = false;  // both also mean that the kernel saves the AVX-512 registers
    static CpuFeatures thisProcessor();
};

struct CipherChoice {
    const DataCipherKind* kind = nullptr;
    std::string reason;  // the log line: which library and why
};

// Loading OpenSSL and timing both libraries are parameters so a test can
// decide what they give.
using OpenSslLoader = std::function<Result<const DataCipherKind*>()>;
using CipherProber = std::function<Result<ProbeTimes>()>;

// Forced libgcrypt never loads OpenSSL; forced OpenSSL fails when it cannot
// be loaded. Auto takes libgcrypt on a processor without AVX-512F and
// AVX-512VL, and otherwise times both (seal plus open of a full message,
// apart from this process) and takes the faster; when the timing or the
// loading fails it stays on libgcrypt and says why in the reason.
Result<CipherChoice> chooseDataCipher(WgCipher setting, CpuFeatures cpu, const OpenSslLoader& loadOpenSsl,
                                      const CipherProber& probe);
// This processor, the real loader and timing.
Result<CipherChoice> chooseDataCipher(WgCipher setting);

}  // namespace velmora::wg
