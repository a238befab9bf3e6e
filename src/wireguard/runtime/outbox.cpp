#include "wireguard/runtime/outbox.h"

#include <cstring>

namespace velmora::wg {

void Outbox::add(std::span<const uint8_t> bytes, bool udp, const Endpoint* to) {
    size_t offset = arena_.size();
    arena_.resize(offset + bytes.size());  // capacity is kept across flushes
    std::memcpy(arena_.data() + offset, bytes.data(), bytes.size());
    items_.push_back(Item{offset, bytes.size(), udp, to ? *to : Endpoint{}});
}

OutboxCounters Outbox::flush(UdpBind& bind, TunDevice& tun) {
    OutboxCounters counters;
    auto bytesOf = [&](const Item& item) { return std::span<const uint8_t>(arena_.data() + item.offset, item.length); };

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
        const Endpoint& to = items_[i].to;
        spans_.clear();
        size_t j = i;
        for (; j < items_.size(); ++j) {
            if (!items_[j].udp) continue;
            if (!(items_[j].to == to)) break;
            spans_.push_back(bytesOf(items_[j]));
        }
        if (!bind.send(spans_, to)) ++counters.udpSendErrors;
        // Skip past what was sent; TUN items in between were written above.
        i = j;
    }
    arena_.clear();
    items_.clear();
    return counters;
}

}  // namespace velmora::wg
