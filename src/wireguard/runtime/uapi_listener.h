// The UAPI socket of a device: /var/run/wireguard/<name>.sock (or an
// adopted listening descriptor), an accept thread ("wg-uapi-accept") and one
// thread per client connection ("wg-uapi-conn").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::wg {

// The directory of UAPI sockets.
inline constexpr const char* kUapiSocketDir = "/var/run/wireguard";

// A bound, listening UAPI socket; `path` is empty for an adopted descriptor.
struct UapiSocket {
    UniqueFd fd;
    std::string path;
};

// Creates `<dir>/<name>.sock`: the directory is created with mode 0700 when
// missing, the socket file gets mode 0600 (closed to other users). A stale
// socket file (nobody accepts on it) is replaced; a live one is refused
// with an error. `name` must not contain '/'.
Result<UapiSocket> openUapiSocket(const std::string& name, const std::string& dir = kUapiSocketDir);

// Wraps an open listening socket handed over in WG_UAPI_FD.
Result<UapiSocket> adoptUapiSocket(int fd);

class UapiListener {
public:
    // Called on a connection thread with each accepted client; it owns the
    // connection and returns when done (serveUapi of uapi_session.h fits).
    using Handler = std::function<void(UniqueFd connection)>;

    // Starts accepting. For a socket with a path, the file is watched
    // (inotify): when it is deleted the listener stops and reports an error
    // "UAPI socket file <path> was removed".
    static Result<std::unique_ptr<UapiListener>> start(UapiSocket socket, Handler handler);

    // Closes: stops accepting, shuts down open client connections and joins
    // their threads, and removes the socket file when it is still ours.
    ~UapiListener();
    UapiListener(const UapiListener&) = delete;
    UapiListener& operator=(const UapiListener&) = delete;

    // Readable once an accept error is pending (the listener failed or its
    // socket file was removed); for poll() loops beside signals.
    int errorFd() const;
    // The first accept error, if one happened. Once an error is reported the
    // listener accepts no more.
    std::optional<std::string> error() const;
    // Blocks until an accept error happens; returns it.
    std::string waitError() const;

    // Same as the destructor, earlier. Idempotent.
    void close();

private:
    struct Impl;
    explicit UapiListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::wg
