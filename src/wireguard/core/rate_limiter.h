// Handshake load: when the device counts as under load, and how many
// handshake messages one source may still send then.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "wireguard/core/core.h"

namespace velmora::wg {

// The core has no handshake queue whose depth could signal load. It counts
// well-formed handshake messages instead: more than kThreshold within one
// fixed one-second window puts the device under load for one second after the
// last such burst. 128 matches the point at which a queued implementation
// with 1024 slots turns cookie-only (1/8 full).
class LoadDetector {
public:
    static constexpr unsigned kThreshold = 128;
    // Records one handshake message; says whether the device is under load.
    bool note(TimePoint now);
    bool underLoad(TimePoint now) const { return until_ && now < *until_; }
    void forceUntil(TimePoint t) { until_ = t; }

private:
    std::optional<TimePoint> windowStart_, until_;
    unsigned count_ = 0;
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
    void collect(TimePoint now);
    std::unordered_map<uint64_t, Bucket> table_;
    std::optional<TimePoint> lastCollect_;
};

}  // namespace velmora::wg
