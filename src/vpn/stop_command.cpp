#include "vpn/stop_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hostnet/firewall/kill_switch.h"
#include "platform/poll_retry.h"
#include "platform/sys_error.h"
#include "platform/terminal_safe.h"
#include "platform/unique_fd.h"

namespace velmora::vpn {
namespace {

constexpr const char* kPrivilege = "vpn stop needs the same privilege as vpn start (root or CAP_NET_ADMIN)";

// glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void say(std::FILE* out, const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

// SIGINT to the run, then its end awaited. The process is held by a pidfd
// opened before its start time is checked again, so a pid reused meanwhile
// is never signalled.
Status endRun(const TunnelState& run, std::chrono::milliseconds patience, std::FILE* out) {
    UniqueFd pidfd(openPidfd(run.pid));
    if (!pidfd) {
        if (errno == ESRCH) return {};  // it ended on its own meanwhile
        return sysError("pidfd_open");
    }
    const auto start = processStartTime(run.pid);
    if (!start || (run.processStart != 0 && *start != run.processStart)) return {};
    if (signalPidfd(pidfd.get(), SIGINT) != 0) {
        if (errno == EPERM) return Error(kPrivilege);
        if (errno == ESRCH) return {};
        return sysError("cannot signal the tunnel's process");
    }
    pollfd fd{pidfd.get(), POLLIN, 0};
    const int ready = pollRetry(&fd, 1, static_cast<int>(patience.count()));
    if (ready < 0) return sysError("poll");
    if (ready == 0)
        return Error(fmt::format("The tunnel to {} (pid {}) did not stop within {} s", terminalSafe(run.location),
                                 run.pid, patience.count() / 1000.0));
    say(out, fmt::format("Stopped the tunnel to {} (pid {})", terminalSafe(run.location), run.pid));
    return {};
}

// The run lock taken without waiting, so that no run can start while a
// block is lifted. An empty descriptor when no lock file exists (no run
// has started since boot); nothing when a run holds it: that run is alive
// and the block is its own.
Result<std::optional<UniqueFd>> holdRunLock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<UniqueFd>(UniqueFd());
        return sysError("cannot open " + path);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
        if (errno != EINTR) return sysError("cannot lock " + path);
    }
    return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Status stopTunnelWith(const StopSources& sources, std::FILE* out) {
    auto running = readRunningTunnel(sources.statePath);
    if (!running) return running.error().wrap("Error reading the tunnel state: ");
    if (running.value()) {
        if (Status st = endRun(*running.value(), sources.patience, out); !st) return st;
    }
    // A run that ended without its teardown left its block; so may one whose
    // teardown failed to lift it. A run that holds the lock (one still
    // starting, before its state file exists) keeps its block.
    auto held = holdRunLock(sources.lockPath);
    if (!held) return held.error();
    if (!held.value()) {
        if (running.value()) return {};
        return Error("A tunnel is starting: run vpn stop again once it is running");
    }
    auto lifted = sources.liftKillSwitch();
    if (!lifted) {
        const bool denied = lifted.message().find("Operation not permitted") != std::string::npos;
        return Error(denied ? std::string(kPrivilege) : "Could not lift the kill switch: " + lifted.message());
    }
    if (lifted.value()) say(out, "Lifted the kill switch left by a run that did not stop");
    if (!running.value() && !lifted.value()) {
        say(out, "No tunnel is running");
        return Error::alreadyReported("No tunnel is running");
    }
    return {};
}

Status stopTunnel(const CommandContext&, config&) {
    StopSources sources;
    sources.liftKillSwitch = [] { return hostnet::liftKillSwitch(); };
    return stopTunnelWith(sources, stdout);
}

}  // namespace velmora::vpn
