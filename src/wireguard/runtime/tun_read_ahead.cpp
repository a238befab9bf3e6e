#include "wireguard/runtime/tun_read_ahead.h"

#include <algorithm>
#include <cstring>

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
    const uint64_t flow = flowOf(frame);
    const bool superSegment = size >= offload::kVnetHdrSize && (frame[1] & ~offload::kGsoEcn) != offload::kGsoNone;
    const bool flowWaits =
        std::any_of(bulk_.begin(), bulk_.end(), [flow](const Queued& q) { return q.flow == flow; });
    if (flow != 0 && !superSegment && size <= kShortFrame && fast_.size() < kFastSlots && !flowWaits)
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

uint64_t TunReadAhead::flowOf(std::span<const uint8_t> frame) {
    if (frame.size() <= offload::kVnetHdrSize) return 0;
    const auto p = frame.subspan(offload::kVnetHdrSize);
    size_t l4 = 0, addrOffset = 0, addrLen = 0;
    uint8_t proto = 0;
    if ((p[0] >> 4) == 4 && p.size() >= 20) {
        l4 = size_t(p[0] & 0x0f) * 4;
        proto = p[9];
        addrOffset = 12, addrLen = 8;
    } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
        l4 = 40;
        proto = p[6];
        addrOffset = 8, addrLen = 32;
    } else {
        return 0;
    }
    // FNV-1a over protocol, addresses and, for TCP and UDP, the ports.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    };
    mix({&proto, 1});
    mix(p.subspan(addrOffset, addrLen));
    if ((proto == 6 || proto == 17) && p.size() >= l4 + 4) mix(p.subspan(l4, 4));
    return h | 1;  // never 0
}

}  // namespace velmora::wg
