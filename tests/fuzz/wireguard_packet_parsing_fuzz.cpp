// libFuzzer target for the runtime's parsing of packets read from TUN: the
// IPv4/IPv6 header walk (options, extension and fragment headers), the
// loop guard that looks for the device's own datagrams with it, and the
// read-ahead's flow hash and lanes.
// The first two bytes are the device's port; the rest is a run of frames
// (a virtio header and a packet), each after its length byte pair.
// Nothing may crash or read out of bounds; the read-ahead must hand each
// frame out once and keep the order of every flow (all frames of two
// hosts where one of them has no readable ports).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/runtime/ip_headers.h"
#include "wireguard/runtime/loop_guard.h"
#include "wireguard/runtime/tun_offload.h"
#include "wireguard/runtime/tun_read_ahead.h"

namespace {

using velmora::wg::TunReadAhead;

bool mustKeepOrder(const TunReadAhead::Flow& a, const TunReadAhead::Flow& b) {
    return a.id == b.id || (a.hosts == b.hosts && (a.portless || b.portless));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t port = uint16_t(data[0] << 8 | data[1]);
    std::vector<std::span<const uint8_t>> frames;
    for (size_t at = 2; at + 2 <= size;) {
        const size_t length = std::min<size_t>(size_t(data[at] << 8 | data[at + 1]), size - at - 2);
        frames.emplace_back(data + at + 2, length);
        at += 2 + length;
    }
    static velmora::wg::LoopGuard guard;  // its verdicts stay few whatever it sees
    constexpr size_t kSlots = 16, kFrameBytes = 2048;
    TunReadAhead ahead(kSlots, kFrameBytes);
    std::vector<TunReadAhead::Flow> committed;
    std::vector<size_t> popped;
    auto drain = [&] {
        for (auto f = ahead.pop(); !f.empty(); f = ahead.pop()) {
            if (f.size() < 4) __builtin_trap();
            uint32_t tag;
            std::memcpy(&tag, f.data() + f.size() - 4, 4);
            popped.push_back(tag);
        }
    };
    for (const auto& frame : frames) {
        const auto packet = frame.size() > velmora::wg::offload::kVnetHdrSize
                                ? frame.subspan(velmora::wg::offload::kVnetHdrSize)
                                : std::span<const uint8_t>();
        if (const auto t = velmora::wg::transportHeaderOf(packet)) {
            if (t->addressOffset + 2 * t->addressBytes > packet.size()) __builtin_trap();
        }
        guard.isOwnDatagram(packet, port);
        // Each frame carries its commit index in 4 bytes after it, so the
        // order of the lanes can be checked.
        if (frame.size() + 4 > kFrameBytes) continue;
        auto slot = ahead.freeSlot();
        if (slot.empty()) {
            drain();
            slot = ahead.freeSlot();
        }
        std::memcpy(slot.data(), frame.data(), frame.size());
        const uint32_t tag = uint32_t(committed.size());
        std::memcpy(slot.data() + frame.size(), &tag, 4);
        committed.push_back(TunReadAhead::flowOf(std::span<const uint8_t>(slot.data(), frame.size() + 4)));
        ahead.commit(frame.size() + 4);
    }
    drain();
    if (popped.size() != committed.size()) __builtin_trap();
    for (size_t i = 0; i < popped.size(); ++i)
        for (size_t j = i + 1; j < popped.size(); ++j)
            if (popped[i] > popped[j] && mustKeepOrder(committed[popped[i]], committed[popped[j]])) __builtin_trap();
    return 0;
}
