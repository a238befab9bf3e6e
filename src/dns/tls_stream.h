// A TLS client connection with deadlines: TCP connect, handshake, writes
// and reads each end by a given point in time or fail with "timed out".
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dns/trust_roots.h"
#include "platform/result.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

namespace velmora::dns {

using Clock = std::chrono::steady_clock;

class TlsStream {
public:
    // Connects to `server` and completes a TLS handshake by `deadline`. The
    // server's certificate must chain to `roots` (the system's default
    // store when both fields are empty) and be valid for `server.ip`. No
    // server name is sent: we dial an IP address.
    static Result<TlsStream> connect(const ServerAddress& server, const TrustRoots& roots,
                                     Clock::time_point deadline);

    Status writeAll(const uint8_t* data, size_t size, Clock::time_point deadline);
    // Exactly `size` bytes; an error when the peer closes before.
    Status readExact(uint8_t* data, size_t size, Clock::time_point deadline);

    const ServerAddress& server() const { return server_; }

private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    TlsStream(ServerAddress server, UniqueFd fd, std::unique_ptr<SSL_CTX, CtxFree> ctx,
              std::unique_ptr<SSL, SslFree> ssl)
        : server_(std::move(server)), fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

    // Waits for the socket as OpenSSL asked (want read or write).
    Status waitFor(int sslError, Clock::time_point deadline, const char* what);

    ServerAddress server_;
    // Destroyed in reverse order: the SSL object before its context and fd.
    UniqueFd fd_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace velmora::dns
