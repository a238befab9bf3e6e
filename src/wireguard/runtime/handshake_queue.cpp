/*
 * A bounded first-in, first-out hand-over of handshake messages between threads, guarded by one
 * mutex. push copies messages in and signals, while pop sleeps until one waits and takes the
 * front. close ends both and throws away what still waits, so pop never drains a closed queue.
 */
#include "wireguard/runtime/handshake_queue.h"

#include <algorithm>
#include <cstring>

namespace velmora::wg {

bool HandshakeQueue::push(std::span<const Core::Received> messages, TimePoint now) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        for (const Core::Received& r : messages) {
            // Must come before the copy, since the target array holds just kMaxMessage bytes; a
            // message skipped here is not counted in dropped_.
            if (r.bytes.size() > kMaxMessage) continue;
            if (waiting_.size() >= kCapacity) {
                waiting_.pop_front();
                ++dropped_;
            }
            Message& m = waiting_.emplace_back();
            std::memcpy(m.bytes.data(), r.bytes.data(), r.bytes.size());
            m.size = r.bytes.size();
            m.from = *r.from;
            m.arrived = now;
        }
    }
    ready_.notify_one();
    return true;
}

bool HandshakeQueue::pop(Message& out, HandshakeBacklog& backlog) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
    if (closed_) return false;
    backlog.waiting = waiting_.size();
    // The arrival time comes from the pusher, so one ahead of this clock reading would give a
    // negative wait; it counts as zero.
    backlog.waited = std::max(Clock::now() - waiting_.front().arrived, Clock::duration::zero());
    out = waiting_.front();
    waiting_.pop_front();
    return true;
}

void HandshakeQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiting_.clear();
    }
    ready_.notify_all();
}

uint64_t HandshakeQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t HandshakeQueue::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace velmora::wg
