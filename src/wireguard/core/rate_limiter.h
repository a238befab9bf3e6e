// Handshake load: when the device counts as under load, and how many
// handshake messages one source may still send then.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

#include "wireguard/core/core.h"

namespace velmora::wg {

// Load follows the handshake work the device is behind on. The runtime
// keeps handshake messages in a queue of their own, apart from data, and
// hands each one over with what waited in that queue: how many messages (it
// included) and how long it waited itself. The device is under load for one
// second once kThreshold or more wait and the message taken waited
// kMaxWait or longer: a flood it cannot keep up with fills the queue within
// milliseconds, while a burst it clears at once (one receive batch,
// however the kernel merged it) is no load.
class LoadDetector {
public:
    static constexpr size_t kThreshold = 32;
    static constexpr std::chrono::milliseconds kMaxWait{10};
    // Records the backlog a handshake message was taken from at `now`.
    void noteBacklog(const HandshakeBacklog& backlog, TimePoint now);
    bool underLoad(TimePoint now) const { return until_ && now < *until_; }

private:
    std::optional<TimePoint> until_;
};

// A token bucket per source address (IPv4 address, IPv6 /64): 20 handshake
// messages a second with a burst of 5. Only consulted under load and after
// MAC2 proved the source owns its address, so the table only grows for
// reachable senders; it is still capped. Buckets are kept in the order of
// their last use, so those idle for a second leave from the front of the
// list: no call scans the table, however full it is.
class SourceRateLimiter {
public:
    static constexpr unsigned kPerSecond = 20;
    static constexpr unsigned kBurst = 5;
    static constexpr size_t kMaxEntries = 8192;
    bool allow(const Endpoint& from, TimePoint now);
    size_t size() const { return table_.size(); }

private:
    // An IPv4 address or an IPv6 /64, with its family so the two never meet.
    struct SourceKey {
        sa_family_t family;
        uint64_t bits;
        bool operator==(const SourceKey&) const = default;
    };
    struct SourceKeyHash {
        size_t operator()(const SourceKey& k) const { return std::hash<uint64_t>{}(k.bits) ^ k.family; }
    };
    struct Bucket {
        SourceKey key;
        TimePoint last;
        int64_t tokens;  // in nanoseconds of credit
    };
    static SourceKey keyOf(const Endpoint& e);
    void collect(TimePoint now);
    std::list<Bucket> byLastUse_;  // least recently used first
    std::unordered_map<SourceKey, std::list<Bucket>::iterator, SourceKeyHash> table_;
};

}  // namespace velmora::wg
