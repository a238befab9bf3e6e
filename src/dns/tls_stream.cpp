/*
 * Opens a TLS connection to a server given by IP address and moves exact byte counts over it.
 * connect dials a non-blocking socket, sets up certificate checks and drives the handshake;
 * writeAll and readExact then use the same SSL object. Handshake, writes and reads share one loop:
 * try the OpenSSL call and, when it cannot finish, let waitFor turn its error into a poll on the
 * socket or a final failure. The deadline is a point in time, not a duration, so retries do not
 * extend it.
 */
#include "dns/tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/socket_mark.h"
#include "platform/sys_error.h"

namespace velmora::dns {
namespace {

// errno text starting in lower case, as it follows a colon or stands alone.
std::string lowerErrnoText(int err) {
    std::string s = errnoText(err);
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the inner cast.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// The oldest error on OpenSSL's per-thread queue, which is then cleared.
std::string opensslText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : buf;
}

// Time left in the form poll takes, from 0 to 60000. Fractions are dropped, so 0.9 ms left is
// already 0 and counts as timed out; ten minutes left gives 60000, and pollUntil asks again after
// that.
int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Succeeds on whatever event poll reports, errors and hang-ups included, so the caller must repeat
// its own call to learn what happened. An interrupted or expired poll goes round the loop, where
// the deadline is read afresh.
Status pollUntil(int fd, short events, Clock::time_point deadline, const char* what) {
    for (;;) {
        int left = millisLeft(deadline);
        if (left == 0) return Error(std::string("timed out ") + what);
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, left);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + lowerErrnoText(errno));
    }
}

// A peer that closed its side must not end the process by SIGPIPE while
// OpenSSL writes on the socket: the signal is blocked in this thread for
// the guard's life and a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending is not ours, so the destructor must then leave it in place.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            // The zero timeout takes what is pending without waiting. This has to come before the
            // old mask returns, since unblocking would deliver the signal.
            while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

// Takes IP texts only and looks up no names; whichever family parses also decides the address
// length passed to connect.
Result<UniqueFd> tcpConnect(const ServerAddress& server, Clock::time_point deadline) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, server.ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(server.port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, server.ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(server.port);
        len = sizeof *v6;
    } else {
        return Error("\"" + server.ip + "\" is not an IP address");
    }
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error("socket: " + lowerErrnoText(errno));
    markServiceSocket(fd.get());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return Error(lowerErrnoText(errno));
        if (Status st = pollUntil(fd.get(), POLLOUT, deadline, "connecting"); !st) return st.error();
        int err = 0;
        socklen_t errLen = sizeof err;
        // Being writable only tells that the attempt has ended; SO_ERROR tells how, for example
        // with ECONNREFUSED.
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return Error(lowerErrnoText(errno));
        if (err != 0) return Error(lowerErrnoText(err));
    }
    return fd;
}

}  // namespace

// Success means that the same OpenSSL call is to be tried again; an error is final. It reads errno
// and OpenSSL's error queue, so callers set errno to 0 before the call and come here straight
// after it.
Status TlsStream::waitFor(int sslError, Clock::time_point deadline, const char* what) {
    if (sslError == SSL_ERROR_WANT_READ) return pollUntil(fd_.get(), POLLIN, deadline, what);
    if (sslError == SSL_ERROR_WANT_WRITE) return pollUntil(fd_.get(), POLLOUT, deadline, what);
    if (sslError == SSL_ERROR_ZERO_RETURN) return Error("connection closed by the server");
    if (sslError == SSL_ERROR_SYSCALL) {
        // Saved before ERR_clear_error can disturb it. A 0 means no system error was reported,
        // which is taken as the peer closing.
        int err = errno;
        ERR_clear_error();
        return Error(err ? lowerErrnoText(err) : "connection closed by the server");
    }
    std::string text = opensslText();
    // A peer that drops TCP without a TLS close alert can show up as this protocol error; it gets
    // the same text as the other closings.
    if (text == "unexpected eof while reading") return Error("connection closed by the server");
    return Error(text);
}

Result<TlsStream> TlsStream::connect(const ServerAddress& server, const TrustRoots& roots,
                                     Clock::time_point deadline) {
    auto fd = tcpConnect(server, deadline);
    if (!fd) return fd.error();

    // An old entry on this thread's queue would mislead SSL_get_error, and opensslText would
    // report it, as it takes the oldest.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return Error("tls: " + opensslText());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A client context does not verify by default: without this the handshake would go on despite
    // a bad certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!roots.caFile.empty() || !roots.caPath.empty()) {
        // Null tells OpenSSL that this location is not given; the condition above ensures that at
        // least one is.
        const char* file = roots.caFile.empty() ? nullptr : roots.caFile.c_str();
        const char* path = roots.caPath.empty() ? nullptr : roots.caPath.c_str();
        if (SSL_CTX_load_verify_locations(ctx.get(), file, path) != 1) {
            ERR_clear_error();
            return Error("cannot load trusted certificates from " + (file ? roots.caFile : roots.caPath));
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return Error("cannot load the system's trusted certificates: " + opensslText());
    }

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return Error("tls: " + opensslText());
    // Ties the certificate to the dialled address. Without it, one issued for another host by a
    // trusted authority would pass.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server.ip.c_str()) != 1)
        return Error("tls: cannot check certificates for " + server.ip);
    SSL_set_fd(ssl.get(), fd.value().get());

    // Built before the handshake because waitFor needs the stream's descriptor; an early return
    // then releases everything through its members.
    TlsStream stream(server, std::move(fd.value()), std::move(ctx), std::move(ssl));
    SigpipeGuard guard;
    for (;;) {
        errno = 0;
        int rc = SSL_connect(stream.ssl_.get());
        if (rc == 1) return stream;
        int err = SSL_get_error(stream.ssl_.get(), rc);
        long verify = SSL_get_verify_result(stream.ssl_.get());
        // A refused certificate arrives as a general SSL error, so it is picked out before
        // waitFor: the verify result holds the exact reason, such as an expired certificate.
        if (err == SSL_ERROR_SSL && verify != X509_V_OK) {
            ERR_clear_error();
            return Error(std::string("tls handshake: certificate not accepted: ") +
                         X509_verify_cert_error_string(verify));
        }
        if (Status st = stream.waitFor(err, deadline, "during the tls handshake"); !st)
            return st.error().wrap("tls handshake: ");
    }
}

Status TlsStream::writeAll(const uint8_t* data, size_t size, Clock::time_point deadline) {
    SigpipeGuard guard;
    size_t done = 0;
    while (done < size) {
        size_t written = 0;
        errno = 0;
        // done moves only on success, so a retry passes the same pointer and length, as OpenSSL
        // requires of a repeated write.
        int rc = SSL_write_ex(ssl_.get(), data + done, size - done, &written);
        if (rc == 1) {
            done += written;
            continue;
        }
        if (Status st = waitFor(SSL_get_error(ssl_.get(), rc), deadline, "sending the query"); !st) return st;
    }
    return {};
}

Status TlsStream::readExact(uint8_t* data, size_t size, Clock::time_point deadline) {
    SigpipeGuard guard;  // reads may write (key updates, alerts)
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        errno = 0;
        // One call may give less than asked: for 300 bytes arriving as 100 and 200, done goes from
        // 0 to 100 to 300. After an error the front of the buffer may already be filled.
        int rc = SSL_read_ex(ssl_.get(), data + done, size - done, &got);
        if (rc == 1) {
            done += got;
            continue;
        }
        if (Status st = waitFor(SSL_get_error(ssl_.get(), rc), deadline, "waiting for the answer"); !st)
            return st;
    }
    return {};
}

}  // namespace velmora::dns
