/*
 * Turns a deep, slow handshake queue into a one-second load flag, and charges each source for its
 * messages. Buckets live in a list ordered by use while a hash table points into it, so a change
 * to one must keep the other in step.
 */
#include "wireguard/core/rate_limiter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace velmora::wg {

namespace {

using namespace std::chrono_literals;
// 1,000,000,000 / 20 makes a message cost 50 ms of credit, so a full bucket holds 250 ms.
constexpr int64_t kTokenCost = 1'000'000'000 / SourceRateLimiter::kPerSecond;  // ns per message
constexpr int64_t kMaxTokens = kTokenCost * SourceRateLimiter::kBurst;

}  // namespace

SourceRateLimiter::SourceKey SourceRateLimiter::keyOf(const Endpoint& e) {
    if (e.addr.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&e.addr);
        uint32_t a;
        std::memcpy(&a, &sa->sin_addr, 4);
        return {AF_INET, a};
    }
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&e.addr);
    uint64_t p;
    std::memcpy(&p, &sa->sin6_addr, 8);
    return {AF_INET6, p};
}

void LoadDetector::noteBacklog(const HandshakeBacklog& backlog, TimePoint now) {
    if (backlog.waiting >= kThreshold && backlog.waited >= kMaxWait) until_ = now + 1s;
}

void SourceRateLimiter::collect(TimePoint now) {
    while (!byLastUse_.empty() && now - byLastUse_.front().last >= 1s) {
        // A bucket refills within 250 ms, so dropping one idle for a second forgets no debt.
        table_.erase(byLastUse_.front().key);
        byLastUse_.pop_front();
    }
}

bool SourceRateLimiter::allow(const Endpoint& from, TimePoint now) {
    collect(now);
    const SourceKey key = keyOf(from);
    auto it = table_.find(key);
    if (it == table_.end()) {
        // A full table refuses new sources, while those already listed carry on.
        if (table_.size() >= kMaxEntries) return false;
        byLastUse_.push_back(Bucket{key, now, kMaxTokens - kTokenCost});
        table_.emplace(key, std::prev(byLastUse_.end()));
        return true;
    }
    Bucket& b = *it->second;
    int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
    b.tokens = std::min(kMaxTokens, b.tokens + std::max<int64_t>(elapsed, 0));
    b.last = std::max(b.last, now);
    // splice moves the node without invalidating the iterator kept in table_.
    byLastUse_.splice(byLastUse_.end(), byLastUse_, it->second);  // now the most recently used
    if (b.tokens < kTokenCost) return false;
    b.tokens -= kTokenCost;
    return true;
}

}  // namespace velmora::wg
