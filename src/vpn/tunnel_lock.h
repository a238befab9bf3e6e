// One tunnel at a time: the lock a `vpn start` takes before it changes
// anything (recovery of a killed run included) and holds for the life of
// its run. The descriptor crosses the exec into the tunnel program, so the
// lock has no gap between the two programs and goes away with the process
// however it ends.
#pragma once

#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "platform/result.h"

namespace velmora::vpn {

inline constexpr const char* kTunnelLockPath = "/run/velmora-cli/tunnel.lock";
// The environment variable that names the lock's descriptor across the exec.
inline constexpr const char* kTunnelLockFdVariable = "VELMORA_TUNNEL_LOCK_FD";

// The refusal of a start while another run holds the lock.
std::string alreadyRunningText(const std::string& location, long pid);

class TunnelLock {
public:
    // Takes the lock for a run to `location` by this process, and records
    // both in the lock file. While another run holds it: the error
    // alreadyRunningText() with that run's location and pid. Nothing when
    // this process may not write beside the lock (no root): such a run
    // cannot change the machine's files, and fails where the privilege
    // of the tunnel's device is checked.
    static Result<std::optional<TunnelLock>> take(const std::string& location, const std::string& path = kTunnelLockPath);

    // The lock handed over across the exec (kTunnelLockFdVariable holds
    // `fdText`), checked to be the lock at `path` and still held.
    static Result<TunnelLock> adopt(const std::string& fdText, const std::string& path = kTunnelLockPath);

    // Leaves the descriptor open across the next exec; the environment
    // entry that names it for adopt().
    Result<std::string> handOver() const;

private:
    explicit TunnelLock(FileLock lock) : lock_(std::move(lock)) {}
    FileLock lock_;
};

}  // namespace velmora::vpn
