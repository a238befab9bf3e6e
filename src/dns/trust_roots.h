// The certificate authorities a TLS client of ours trusts.
#pragma once

#include <string>

namespace velmora {

// Empty fields mean the system's default store. OpenSSL's own convention
// (SSL_CERT_FILE / SSL_CERT_DIR) feeds them, so DNS over TLS and HTTPS
// trust the same roots.
struct TrustRoots {
    std::string caFile;
    std::string caPath;

    // The roots named by the process settings (SSL_CERT_FILE, SSL_CERT_DIR).
    static TrustRoots fromSettings();
};

}  // namespace velmora
