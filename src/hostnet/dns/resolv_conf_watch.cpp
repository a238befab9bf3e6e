#include "hostnet/dns/resolv_conf_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/logger.h"
#include "platform/path_text.h"
#include "platform/poll_retry.h"
#include "platform/sys_error.h"

namespace velmora::hostnet {
namespace {

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the events in `buffer` name `name` (or the queue overflowed, so
// any of them may have).
bool concerns(const char* buffer, size_t length, const std::string& name) {
    for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) return true;
        if (event->len > 0 && name == event->name) return true;
        at += sizeof(inotify_event) + event->len;
    }
    return false;
}

}  // namespace

Result<std::unique_ptr<ResolvConfWatch>> ResolvConfWatch::start(ResolvConfSwap& swap) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return sysError("cannot watch " + swap.paths().file);
    // A replacement arrives as a rename into the directory; a writer of
    // the file in place is done when it closes it.
    const std::string dir = directoryOf(swap.paths().file);
    if (::inotify_add_watch(fd.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR) < 0)
        return sysError("cannot watch " + dir);
    std::unique_ptr<ResolvConfWatch> watch(new ResolvConfWatch(swap, std::move(fd)));
    // Something may have changed before the watch was in place.
    watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
    return watch;
}

ResolvConfWatch::~ResolvConfWatch() {
    stop_.fire();
    if (thread_.joinable()) thread_.join();
}

void ResolvConfWatch::run() {
    const std::string name = baseName(swap_.paths().file);
    bool look = true;  // once at the start, then after each event about the file
    // The events are aligned as the kernel wants them.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        if (look) {
            look = false;
            auto kept = swap_.keepReplacement();
            if (!kept) {
                log::line("Not keeping the tunnel's DNS in " + swap_.paths().file + ": " + kept.message());
                return;
            }
            const std::string& file = swap_.paths().file;
            if (kept.value() == ResolvConfSwap::Kept::Newcomer) {
                log::line("Another program replaced " + file +
                          " while the tunnel runs: kept its file for the stop and set the tunnel's DNS again");
            } else if (kept.value() == ResolvConfSwap::Kept::PutBack) {
                log::line("Another program removed " + file + " while the tunnel runs: set the tunnel's DNS again");
            }
        }
        pollfd fds[] = {{stop_.fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        if (pollRetry(fds, 2, -1) < 0 || fds[0].revents) return;
        for (;;) {
            const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            look = look || concerns(buffer, static_cast<size_t>(n), name);
        }
    }
}

}  // namespace velmora::hostnet
