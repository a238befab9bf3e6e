// The UDP side of a device: one IPv4 and one IPv6 socket on the same port,
// sending to and receiving from peer endpoints in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/result.h"
#include "wireguard/core/core.h"

namespace velmora::wg {

// Threading: one thread calls `receive` at a time; `send` may be called from
// several threads; `open`/`close` by the owner while no `receive` is running
// (close first wakes a blocked `receive`, then the owner joins it).
class UdpBind {
public:
    virtual ~UdpBind() = default;

    // Binds the sockets to `port` (0: any free port, the same for IPv4 and
    // IPv6) with the fwmark `mark` (0: none). Returns the actual port. A bind
    // that is open is closed first.
    virtual Result<uint16_t> open(uint16_t port, uint32_t mark) = 0;

    // Changes the fwmark of the open sockets (SO_MARK).
    virtual Status setMark(uint32_t mark) = 0;

    // Receives into up to `bufs.size()` buffers (at least one), blocking
    // until a datagram arrives. Buffer i holds `sizes[i]` bytes from
    // `from[i]`: one datagram when `segmentSizes[i]` is 0, else datagrams
    // of segmentSizes[i] bytes each, the last possibly shorter, coalesced by
    // the kernel (UDP GRO). The three spans are at least bufs.size() long.
    // Returns the count of buffers filled, or an error once the bind is
    // closed.
    virtual Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<Endpoint> from, std::span<uint16_t> segmentSizes) = 0;

    // Sends datagrams to one endpoint, in order (sendmmsg where available;
    // runs of equal size as one UDP GSO message where the kernel has it).
    // Datagrams that cannot be sent are dropped; an error reports the first
    // failure (the caller counts it, nothing else).
    virtual Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) = 0;

    // The most buffers one `receive` fills.
    virtual size_t batchSize() const = 0;

    // Data datagrams dropped because they had waited too long in the
    // receive queue (see receive_delay_limiter.h).
    virtual uint64_t delayDrops() const { return 0; }

    // Wakes a blocked `receive` (it returns an error) and releases the
    // sockets. Idempotent; `open` may follow.
    virtual void close() = 0;
};

// The default bind on this system: IPv4 + IPv6 UDP sockets with large
// buffers, recvmmsg/sendmmsg batches. IPv6 is skipped when the system has
// none.
std::unique_ptr<UdpBind> createUdpBind();

}  // namespace velmora::wg
