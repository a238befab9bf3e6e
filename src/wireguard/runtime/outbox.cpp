/*
 * Collects a round of output and sends it in batches. sendUdp keeps datagram bytes in one growing
 * arena, while writeTun stores just a pointer, so a packet's bytes must stay valid until flush.
 * flush writes the TUN packets, then the datagrams, then empties the lists. To avoid a copy, call
 * datagramSpace, fill the room from its start and pass it to sendUdp before asking for more.
 */
#include "wireguard/runtime/outbox.h"

#include <algorithm>
#include <cstring>

namespace velmora::wg {

// Does not claim the room: until sendUdp moves arenaUsed_, another call starts at the same offset.
// With 900 of 1000 bytes used, asking for 200 grows the arena to max(1100, 2000) = 2000 and moves
// it, which is why items hold offsets into it, not pointers.
uint8_t* Outbox::reserve(size_t size) {
    if (arenaSize_ - arenaUsed_ < size) {
        const size_t grown = std::max(arenaUsed_ + size, arenaSize_ * 2);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);  // left uninitialised on purpose
        if (arenaUsed_) std::memcpy(bigger.get(), arena_.get(), arenaUsed_);
        arena_ = std::move(bigger);
        arenaSize_ = grown;
    }
    return arena_.get() + arenaUsed_;
}

std::span<uint8_t> Outbox::datagramSpace(size_t size) { return {reserve(size), size}; }

void Outbox::sendUdp(std::span<const uint8_t> datagram, const Endpoint& to) {
    // Already in place when the core encrypted into datagramSpace's room.
    const bool inPlace = arena_ && datagram.data() == arena_.get() + arenaUsed_ &&
                         datagram.size() <= arenaSize_ - arenaUsed_;
    if (!inPlace && !datagram.empty()) std::memcpy(reserve(datagram.size()), datagram.data(), datagram.size());
    // Only neighbours share an entry: datagrams to A, A, B, A get indexes 0, 0, 1, 2 and leave as
    // three batches, in order.
    if (endpoints_.empty() || !(endpoints_.back() == to)) endpoints_.push_back(to);
    items_.push_back(Item{nullptr, arenaUsed_, datagram.size(), uint32_t(endpoints_.size() - 1), true});
    arenaUsed_ += datagram.size();
}

void Outbox::writeTun(std::span<const uint8_t> packet) {
    items_.push_back(Item{packet.data(), 0, packet.size(), 0, false});
}

OutboxCounters Outbox::flush(UdpBind& bind, TunDevice& tun) {
    OutboxCounters counters;
    auto bytesOf = [&](const Item& item) {
        return std::span<const uint8_t>(item.borrowed ? item.borrowed : arena_.get() + item.offset, item.length);
    };

    // TUN packets first: decrypted data for the local stack.
    spans_.clear();
    for (const auto& item : items_)
        if (!item.udp) spans_.push_back(bytesOf(item));
    if (!spans_.empty() && !tun.write(spans_)) counters.tunWriteErrors += spans_.size();

    // UDP datagrams, one batch per run of the same endpoint.
    for (size_t i = 0; i < items_.size();) {
        if (!items_[i].udp) {
            ++i;
            continue;
        }
        const uint32_t to = items_[i].endpoint;
        spans_.clear();
        size_t j = i;
        for (; j < items_.size(); ++j) {
            if (!items_[j].udp) continue;
            if (items_[j].endpoint != to) break;
            spans_.push_back(bytesOf(items_[j]));
        }
        // A failed batch counts once here, while a failed TUN write counts each of its packets.
        if (!bind.send(spans_, endpoints_[to])) ++counters.udpSendErrors;
        // Skip past what was sent; TUN items in between were written above.
        i = j;
    }
    // The arena keeps its memory, so later rounds of the same size need no allocation for it.
    arenaUsed_ = 0;
    items_.clear();
    endpoints_.clear();
    return counters;
}

}  // namespace velmora::wg
