// Handshake messages waiting for the device's handshake thread, apart from
// data messages: their X25519 work never holds back a data message, and
// what waits here is the load signal (see rate_limiter.h).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "wireguard/core/core.h"

namespace velmora::wg {

class HandshakeQueue {
public:
    // A flood beyond this many waiting loses its oldest messages first:
    // those a peer has most likely sent again by the time they would come up.
    static constexpr size_t kCapacity = 1024;

    static constexpr size_t kMaxMessage = 148;  // the largest handshake message

    struct Message {
        std::array<uint8_t, kMaxMessage> bytes;
        size_t size = 0;
        Endpoint from;
        TimePoint arrived;
        std::span<uint8_t> view() { return {bytes.data(), size}; }
    };

    // Copies the messages in (each at most 148 bytes); when full, the
    // oldest waiting ones make room. False once closed.
    bool push(std::span<const Core::Received> messages, TimePoint now);
    // Blocks until a message waits or the queue is closed (false). Gives the
    // oldest, with what waited: the count (it included) and its wait.
    bool pop(Message& out, HandshakeBacklog& backlog);
    // Wakes pop() for good; later pushes are refused.
    void close();
    // Messages dropped to make room.
    uint64_t dropped() const;
    // Messages that wait now.
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> waiting_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace velmora::wg
