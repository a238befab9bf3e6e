// Everything an API call depends on besides its arguments. Production code
// takes it from the process settings (the default argument of every API
// function); tests build one that points at their own servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "api/identity_sources.h"
#include "dns/trust_roots.h"
#include "platform/settings.h"

namespace velmora::api {

// Limits of one HTTPS request. Why these values:
// - connect: TCP connect and TLS handshake together, 10 s (the dialer's
//   limit; libcurl counts the handshake in its connect phase);
// - stall: an answer that delivers no byte for 30 s is given up, so a
//   silent server cannot hold a command forever;
// - request: the whole exchange, 60 s, ample for the largest catalogue;
// - maxBodyBytes: answers of this service are a few KiB; 4 MiB bounds the
//   memory an unexpected or hostile answer can take.
struct HttpLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds stall{30'000};
    std::chrono::milliseconds request{60'000};
    size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct ApiEnvironment {
    std::string primaryApiHost;
    std::string fallbackBackendHost;
    ServerAddress txtResolver;
    std::vector<ServerAddress> dnsServers;
    TrustRoots roots;
    std::string clientKey;
    IdentitySources identity;
    HttpLimits limits;

    // The process settings, the system's identity files, default limits.
    static ApiEnvironment fromSettings();
};

}  // namespace velmora::api
