// The state file of a running `vpn start`: what `status` needs to find the
// tunnel and describe it. No secrets: location, endpoint, start time, the
// process, the UAPI socket and the DNS servers set for the tunnel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::vpn {

inline constexpr const char* kTunnelStatePath = "/run/velmora-cli/tunnel.json";

// Creates the directory of `path` (0755) when it is missing.
Status ensureRunDirectory(const std::string& path);

struct TunnelState {
    std::string location;            // the server's name
    std::string endpoint;            // "a.b.c.d:port"
    int64_t startedAt = 0;           // seconds since the epoch
    pid_t pid = 0;                   // the `vpn start` process
    uint64_t processStart = 0;       // its start time (clock ticks after boot): a reused pid does not match
    std::string interfaceName;       // "utun"
    std::string uapiSocket;          // empty for a socket handed over in WG_UAPI_FD
    std::vector<std::string> dns;    // the DNS servers set for the tunnel; empty when none
    std::string killSwitch = "off";  // the kill switch's mode: "off", "on" or "allow-lan"

    // The state of this process, started now.
    static TunnelState ofThisProcess();
    std::string toJson() const;
};

Result<TunnelState> parseTunnelState(std::string_view json);

// The start time of process `pid` from /proc, or nothing when it is gone.
std::optional<uint64_t> processStartTime(pid_t pid);

// The state of the tunnel that runs now: nothing when the file is absent
// or names a process that is gone (a killed run leaves its file behind);
// an error when the file cannot be read or decoded.
Result<std::optional<TunnelState>> readRunningTunnel(const std::string& path = kTunnelStatePath);

// Writes the state file (directory 0755, file 0644, atomically: a
// temporary file renamed over it) and removes it on destruction, unless a
// later run replaced it meanwhile.
class TunnelStateFile {
public:
    static Result<TunnelStateFile> create(TunnelState state, std::string path = kTunnelStatePath);
    ~TunnelStateFile();
    TunnelStateFile(TunnelStateFile&& other) noexcept;
    TunnelStateFile& operator=(TunnelStateFile&&) = delete;
    TunnelStateFile(const TunnelStateFile&) = delete;

    // Records the DNS servers the tunnel's DNS step set, and rewrites the file.
    Status setDns(std::vector<std::string> servers);
    const TunnelState& state() const { return state_; }

private:
    TunnelStateFile(TunnelState state, std::string path) : state_(std::move(state)), path_(std::move(path)) {}
    Status write() const;
    TunnelState state_;
    std::string path_;  // empty once moved from
};

}  // namespace velmora::vpn
