// Handshake load: when the device counts as under load, and how many
// handshake messages one source may still send then.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "wireguard/core/core.h"

namespace velmora::wg {

// Load follows the backlog of handshake work, not a rate: the runtime hands
// the core what was waiting in the socket at once (one receive batch), and
// the handshake messages with a valid MAC1 among them are work the device is
// behind on. A backlog of kThreshold or more puts the device under load for
// one second; junk without a valid MAC1 never counts, and any rate the
// device keeps up with leaves no backlog. A full batch of handshake messages
// without GRO (64) is well past the threshold.
class LoadDetector {
public:
    static constexpr size_t kThreshold = 32;
    // Records the handshake messages waiting at `now`.
    void noteBacklog(size_t pending, TimePoint now);
    bool underLoad(TimePoint now) const { return until_ && now < *until_; }

private:
    std::optional<TimePoint> until_;
};

// A token bucket per source address (IPv4 address, IPv6 /64): 20 handshake
// messages a second with a burst of 5. Only consulted under load and after
// MAC2 proved the source owns its address, so the table only grows for
// reachable senders; it is still capped.
class SourceRateLimiter {
public:
    static constexpr unsigned kPerSecond = 20;
    static constexpr unsigned kBurst = 5;
    static constexpr size_t kMaxEntries = 8192;
    bool allow(const Endpoint& from, TimePoint now);
    size_t size() const { return table_.size(); }

private:
    struct Bucket {
        TimePoint last;
        int64_t tokens;  // in nanoseconds of credit
    };
    // An IPv4 address or an IPv6 /64, with its family so the two never meet.
    struct SourceKey {
        sa_family_t family;
        uint64_t bits;
        bool operator==(const SourceKey&) const = default;
    };
    struct SourceKeyHash {
        size_t operator()(const SourceKey& k) const { return std::hash<uint64_t>{}(k.bits) ^ k.family; }
    };
    static SourceKey keyOf(const Endpoint& e);
    void collect(TimePoint now);
    std::unordered_map<SourceKey, Bucket, SourceKeyHash> table_;
    std::optional<TimePoint> lastCollect_;
};

}  // namespace velmora::wg
