// Frames read from a TUN device ahead of the encryption that sends them,
// handed out small-packets-of-idle-flows first.
//
// The kernel's TUN queue is one FIFO of super-segments: under bulk TCP a
// ping or an ACK waits behind milliseconds of other flows' data, and a
// queue short enough to keep that wait low overflows and drops (the
// senders then retransmit). Reading frames out of that queue as soon as
// they arrive, into a bounded set of slots here, lets a short packet of a
// flow that has nothing else waiting jump ahead of the bulk, the
// "new flow" rule of flow queueing, while the kernel queue can be long
// enough never to overflow. Each flow's own frames keep their order: a
// frame goes to the fast lane only while no frame of its flow waits in
// the bulk lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora::wg {

class TunReadAhead {
public:
    // `slots` frames of up to `frameBytes` each (virtio header + packet);
    // pages are touched only as far as frames reach.
    TunReadAhead(size_t slots, size_t frameBytes);

    // Where to read the next frame, or an empty span when every slot waits.
    std::span<uint8_t> freeSlot();
    // Queues the first `size` bytes of the slot freeSlot() returned.
    void commit(size_t size);
    // The next frame in sending order, valid until the next call; empty
    // when none waits. Its slot is free again from the next call on.
    std::span<uint8_t> pop();
    bool empty() const { return fast_.empty() && bulk_.empty(); }

    // Frames at most this long (virtio header included) that are not
    // super-segments may take the fast lane, which holds at most kFastSlots.
    static constexpr size_t kShortFrame = 10 + 512;
    static constexpr size_t kFastSlots = 8;

    // A frame's flow: `id` hashes addresses, protocol and, for TCP and
    // UDP, the ports; `hosts` the addresses and protocol alone. `portless`
    // marks a frame whose ports cannot be read (a fragment, a truncated
    // header), which keeps its place among all frames of its hosts. Zero
    // hashes when the frame is not an IP packet this understands.
    struct Flow {
        uint64_t id = 0, hosts = 0;
        bool portless = false;
    };
    static Flow flowOf(std::span<const uint8_t> frame);

private:
    struct Queued {
        size_t slot, size;
        Flow flow;
    };
    size_t frameBytes_;
    std::vector<std::unique_ptr<uint8_t[]>> storage_;
    std::vector<size_t> free_;
    std::deque<Queued> fast_, bulk_;
    std::optional<size_t> handedOut_;  // the slot pop() last returned
};

}  // namespace velmora::wg
