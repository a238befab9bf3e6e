#include "wireguard/runtime/uapi_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "platform/wake_event.h"

namespace velmora::wg {
namespace {

Result<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return Error(fmt::format("socket path too long: {}", path));
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
}

// Whether something listens on the socket file at `path`. The connect never
// blocks: a full accept queue (EAGAIN) belongs to a live but busy device, so
// it counts as live once it stays full for a short while.
bool socketIsLive(const sockaddr_un& sa) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;  // ECONNREFUSED: nobody listens
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Result<UapiSocket> openUapiSocket(const std::string& name, const std::string& dir) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Error(fmt::format("invalid interface name \"{}\"", name));
    // Closed to other users: only root configures devices.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError(fmt::format("create {}", dir));
    std::string path = dir + "/" + name + ".sock";
    auto sa = socketAddress(path);
    if (!sa) return sa.error();

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Error(fmt::format("{} exists and is not a socket", path));
        if (socketIsLive(sa.value())) return Error(fmt::format("UAPI socket {} is in use by a running device", path));
        ::unlink(path.c_str());  // stale: its device is gone
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError("UAPI socket");
    // The file takes the socket inode's mode at bind: 0600 from the start,
    // so there is no window in which others could connect.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa.value()), sizeof(sockaddr_un)) != 0)
        return sysError(fmt::format("bind {}", path));
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        Error e = sysError(fmt::format("listen on {}", path));
        ::unlink(path.c_str());
        return e;
    }
    return UapiSocket{std::move(fd), path};
}

Result<UapiSocket> adoptUapiSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return sysError("adopt UAPI descriptor");
    if (type != SOCK_STREAM) return Error("adopted UAPI descriptor is not a stream socket");
    ::listen(fd, SOMAXCONN);  // harmless when it already listens
    return UapiSocket{UniqueFd(fd), {}};
}

struct UapiListener::Impl {
    UapiSocket socket;
    Handler handler;
    ino_t inode = 0;  // of our socket file, so that a replacement is never removed
    UniqueFd inotify;
    WakeEvent stop;
    WakeEvent errorEvent;

    // Guards the error and the connections.
    mutable std::mutex mutex;
    mutable std::condition_variable errorCv;
    std::optional<std::string> error;
    struct Connection {
        UniqueFd peer;  // a duplicate of the client socket, to shut it down on close
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
    };
    std::list<Connection> connections;
    bool closed = false;

    std::jthread acceptThread;

    void reportError(std::string message) {
        {
            std::lock_guard lock(mutex);
            if (error) return;
            error = std::move(message);
        }
        errorEvent.fire();
        errorCv.notify_all();
    }

    // True when our socket file is gone (deleted, or replaced by another).
    bool socketFileGone() const {
        struct stat st {};
        return ::lstat(socket.path.c_str(), &st) != 0 || st.st_ino != inode;
    }

    void reapFinished() {
        std::lock_guard lock(mutex);
        connections.remove_if([](Connection& c) { return c.done->load(); });  // joins
    }

    void serve(UniqueFd client) {
        std::lock_guard lock(mutex);
        if (closed) return;
        UniqueFd dup(::fcntl(client.get(), F_DUPFD_CLOEXEC, 0));
        auto& c = connections.emplace_back();
        c.peer = std::move(dup);
        int peerFd = c.peer.get();
        c.thread = std::jthread([this, peerFd, done = c.done, fd = std::make_shared<UniqueFd>(std::move(client))]() mutable {
            pthread_setname_np(pthread_self(), "wg-uapi-conn");
            try {
                handler(std::move(*fd));
            } catch (...) {
                // A handler failure ends only this connection.
            }
            // Our duplicate keeps the socket open until reaped: end the
            // connection now so the client sees it closed.
            ::shutdown(peerFd, SHUT_RDWR);
            done->store(true);
        });
    }

    void acceptLoop() {
        pthread_setname_np(pthread_self(), "wg-uapi-accept");
        for (;;) {
            pollfd p[3] = {{socket.fd.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                reportError(fmt::format("poll UAPI socket: {}", errnoText(errno)));
                return;
            }
            if (p[2].revents) return;
            if (p[1].revents) {
                alignas(inotify_event) char buf[4096];
                [[maybe_unused]] ssize_t n = ::read(inotify.get(), buf, sizeof buf);
                // Deleting a socket file does not wake accept(): the watch does.
                if (socketFileGone()) {
                    reportError(fmt::format("UAPI socket file {} was removed", socket.path));
                    return;
                }
            }
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                reportError("UAPI listener failed");
                return;
            }
            if (!(p[0].revents & POLLIN)) continue;
            UniqueFd client(::accept4(socket.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                    continue;
                reportError(fmt::format("accept on UAPI socket: {}", errnoText(errno)));
                return;
            }
            reapFinished();
            serve(std::move(client));
        }
    }

    // Close order: stop accepting (join the accept thread), shut down the
    // client sockets so their handlers return, join them, then remove our
    // socket file.
    void close() {
        stop.fire();
        if (acceptThread.joinable() && acceptThread.get_id() != std::this_thread::get_id()) acceptThread.join();
        std::list<Connection> finishing;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            for (auto& c : connections) ::shutdown(c.peer.get(), SHUT_RDWR);
            finishing.swap(connections);
        }
        finishing.clear();  // joins
        if (!socket.path.empty() && !socketFileGone()) ::unlink(socket.path.c_str());
        socket.fd.reset();
        reportError("UAPI listener closed");
    }
};

Result<std::unique_ptr<UapiListener>> UapiListener::start(UapiSocket socket, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->socket = std::move(socket);
    impl->handler = std::move(handler);
    if (!impl->socket.path.empty()) {
        struct stat st {};
        if (::lstat(impl->socket.path.c_str(), &st) != 0) return sysError(fmt::format("stat {}", impl->socket.path));
        impl->inode = st.st_ino;
        impl->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!impl->inotify) return sysError("inotify_init1");
        // Unlinking changes the link count, which is an attribute change.
        if (::inotify_add_watch(impl->inotify.get(), impl->socket.path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
            return sysError(fmt::format("watch {}", impl->socket.path));
    }
    Impl* raw = impl.get();
    raw->acceptThread = std::jthread([raw] { raw->acceptLoop(); });
    return std::unique_ptr<UapiListener>(new UapiListener(std::move(impl)));
}

UapiListener::UapiListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UapiListener::~UapiListener() { close(); }

int UapiListener::errorFd() const { return impl_->errorEvent.fd(); }

std::optional<std::string> UapiListener::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

std::string UapiListener::waitError() const {
    std::unique_lock lock(impl_->mutex);
    impl_->errorCv.wait(lock, [&] { return impl_->error.has_value(); });
    return *impl_->error;
}

void UapiListener::close() { impl_->close(); }

}  // namespace velmora::wg
