// The TUN side of a device: IP packets in and out of the kernel, the
// interface's name and MTU, and its up/down/closed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::wg {

enum class TunEvent {
    Up,      // the interface went up
    Down,    // the interface went down
             // (the first event reports the state at start: Up or Down)
    Closed,  // the interface is gone or the device was closed; final
    MtuChanged,  // the interface MTU changed; mtu() gives the new one
};

// One TUN interface. `read` and `waitEvent` are each called by one thread
// at a time; `write` may be called from several threads; `close` from any
// thread, also while `read` or `waitEvent` block.
class TunDevice {
public:
    virtual ~TunDevice() = default;

    // Reads up to `bufs.size()` IP packets (at least one), blocking until one
    // is available. The length of packet i goes to `sizes[i]` (sizes.size()
    // >= bufs.size()); a packet longer than its buffer is dropped. Returns
    // how many packets were read, or an error once the device is closed or
    // the interface failed (for example it was deleted).
    virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;

    // Writes IP packets to the kernel, in order. Packets the kernel refuses
    // are dropped; an error only when the device is closed or failed.
    virtual Status write(std::span<const std::span<const uint8_t>> packets) = 0;

    // The most packets one `read` returns (a hint for buffer sizing).
    virtual size_t batchSize() const = 0;

    // The interface's real name as the kernel reports it.
    virtual Result<std::string> name() const = 0;

    // The interface MTU (the largest IP packet the device gets), as of the
    // latest event.
    virtual int mtu() const = 0;

    // Blocks until the next event. After `Closed` every call returns
    // `Closed` at once.
    virtual TunEvent waitEvent() = 0;

    // Wakes blocked calls, which then report the device closed. Idempotent.
    virtual void close() = 0;
};

// Creates a new TUN interface named `name` (the kernel may substitute a
// pattern such as "tun%d") with the given MTU. Needs CAP_NET_ADMIN.
Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, int mtu);

// Adopts an open TUN descriptor (as handed over in WG_TUN_FD), sets it
// non-blocking and its interface MTU to `mtu`.
Result<std::unique_ptr<TunDevice>> adoptTun(UniqueFd fd, int mtu);

// Parses a descriptor number handed over in an environment variable
// (WG_TUN_FD, WG_UAPI_FD): an unsigned decimal of at most 32 bits.
Result<int> parseFdNumber(const std::string& text);

}  // namespace velmora::wg
