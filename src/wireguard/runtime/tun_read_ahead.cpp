#include "wireguard/runtime/tun_read_ahead.h"

#include <algorithm>
#include <cstring>

#include "wireguard/runtime/ip_headers.h"
#include "wireguard/runtime/tun_offload.h"

namespace velmora::wg {

TunReadAhead::TunReadAhead(size_t slots, size_t frameBytes) : frameBytes_(frameBytes) {
    storage_.reserve(slots);
    for (size_t i = 0; i < slots; ++i) {
        storage_.emplace_back(new uint8_t[frameBytes]);
        free_.push_back(slots - 1 - i);
    }
}

std::span<uint8_t> TunReadAhead::freeSlot() {
    if (free_.empty()) return {};
    return {storage_[free_.back()].get(), frameBytes_};
}

void TunReadAhead::commit(size_t size) {
    const size_t slot = free_.back();
    free_.pop_back();
    const std::span<const uint8_t> frame(storage_[slot].get(), size);
    const Flow flow = flowOf(frame);
    const bool superSegment = size >= offload::kVnetHdrSize && (frame[1] & ~offload::kGsoEcn) != offload::kGsoNone;
    // A frame waits behind the bulk lane's frames of its flow, and, when
    // either has no readable ports (a fragment), behind those of its hosts.
    const bool flowWaits = std::any_of(bulk_.begin(), bulk_.end(), [&flow](const Queued& q) {
        return q.flow.id == flow.id || (q.flow.hosts == flow.hosts && (q.flow.portless || flow.portless));
    });
    if (flow.id != 0 && !superSegment && size <= kShortFrame && fast_.size() < kFastSlots && !flowWaits)
        fast_.push_back({slot, size, flow});
    else
        bulk_.push_back({slot, size, flow});
}

std::span<uint8_t> TunReadAhead::pop() {
    if (handedOut_) {
        free_.push_back(*handedOut_);
        handedOut_.reset();
    }
    auto& lane = !fast_.empty() ? fast_ : bulk_;
    if (lane.empty()) return {};
    const Queued q = lane.front();
    lane.pop_front();
    handedOut_ = q.slot;
    return {storage_[q.slot].get(), q.size};
}

TunReadAhead::Flow TunReadAhead::flowOf(std::span<const uint8_t> frame) {
    if (frame.size() <= offload::kVnetHdrSize) return {};
    const auto p = frame.subspan(offload::kVnetHdrSize);
    const auto t = transportHeaderOf(p);
    if (!t) return {};
    // FNV-1a over protocol and addresses, then, where the packet has them
    // readable (TCP and UDP, never in a later fragment), the ports.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    };
    mix({&t->protocol, 1});
    mix(p.subspan(t->addressOffset, 2 * t->addressBytes));
    Flow f;
    f.hosts = h | 1;  // never 0
    const bool hasPorts = t->protocol == 6 || t->protocol == 17;
    // A fragment's datagram belongs to a flow whose ports only its first
    // fragment shows: every fragment goes by its addresses alone.
    f.portless = t->fragment || (hasPorts && p.size() < t->offset + 4);
    if (hasPorts && !f.portless) mix(p.subspan(t->offset, 4));
    f.id = h | 1;
    return f;
}

}  // namespace velmora::wg
