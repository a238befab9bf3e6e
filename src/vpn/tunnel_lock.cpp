#include "vpn/tunnel_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "platform/read_all.h"
#include "platform/terminal_safe.h"
#include "vpn/tunnel_state.h"

namespace velmora::vpn {
namespace {

// The lock file holds a TunnelState record (location and pid) of a few
// hundred bytes.
constexpr size_t kMaxLockBytes = 64 * 1024;
// The holder writes its record right after taking the lock; a reader that
// comes in between waits this long for it.
constexpr std::chrono::seconds kRecordPatience{3};
constexpr std::chrono::milliseconds kRecordPoll{50};

// The refusal, with the holder's record (or the state file's) once it can
// be read; while the lock is busy and no record shows, it keeps looking.
Error refusal(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kRecordPatience;
    for (;;) {
        if (auto text = readSmallFile(path, kMaxLockBytes)) {
            if (auto holder = parseTunnelState(*text)) {
                return Error(alreadyRunningText(holder.value().location, holder.value().pid));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kRecordPoll);
    }
    if (auto running = readRunningTunnel(); running && running.value()) {
        return Error(alreadyRunningText(running.value()->location, running.value()->pid));
    }
    return Error("A tunnel is already running: stop it first");
}

// Whether this process lacks the right to create or change the lock file:
// its directory, or the place that directory would be made in, is not
// writable for it.
bool deniedBeside(const std::string& path) {
    std::string dir = directoryOf(path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) dir = directoryOf(dir);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

}  // namespace

std::string alreadyRunningText(const std::string& location, long pid) {
    return fmt::format("A tunnel is already running ({}, pid {}): stop it first", terminalSafe(location), pid);
}

Result<std::optional<TunnelLock>> TunnelLock::take(const std::string& location, const std::string& path) {
    if (deniedBeside(path)) return std::optional<TunnelLock>();
    if (Status dir = ensureRunDirectory(path); !dir) return dir.error();
    auto taken = FileLock::tryTake(path, 0644);
    if (!taken) return taken.error();
    if (!taken.value()) return refusal(path);
    TunnelLock lock(std::move(*taken.value()));
    TunnelState record = TunnelState::ofThisProcess();
    record.location = location;
    if (Status written = lock.lock_.replaceContent(record.toJson()); !written) return written.error();
    return std::optional<TunnelLock>(std::move(lock));
}

Result<TunnelLock> TunnelLock::adopt(const std::string& fdText, const std::string& path) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(fdText.data(), fdText.data() + fdText.size(), fd);
    if (ec != std::errc() || end != fdText.data() + fdText.size() || fd < 0)
        return Error("the tunnel lock's descriptor \"" + terminalSafe(fdText) + "\" is not a number");
    auto lock = FileLock::adopt(fd, path);
    if (!lock) return lock.error();
    return TunnelLock(std::move(lock).value());
}

Result<std::string> TunnelLock::handOver() const {
    if (Status kept = lock_.keepAcrossExec(); !kept) return kept.error();
    return fmt::format("{}={}", kTunnelLockFdVariable, lock_.fd());
}

}  // namespace velmora::vpn
