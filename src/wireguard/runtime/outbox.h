// Packets the core emits during one call, held until the core mutex is
// released and then written out in batches. The arena and the index are
// reused from call to call, so steady traffic allocates nothing.
//
// Nothing on the data path is copied here: data messages are encrypted
// straight into the arena (datagramSpace), and decrypted packets for the
// TUN device are kept by reference into the received datagrams they were
// opened in. The device flushes before it reuses its receive buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/core/core.h"
#include "wireguard/runtime/tun_device.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::wg {

struct OutboxCounters {
    uint64_t udpSendErrors = 0;
    uint64_t tunWriteErrors = 0;
};

// The sink the device passes to each core call.
class Outbox final : public PacketSink {
public:
    void sendUdp(std::span<const uint8_t> datagram, const Endpoint& to) override;
    std::span<uint8_t> datagramSpace(size_t size) override;
    void writeTun(std::span<const uint8_t> packet) override;
    bool empty() const { return items_.empty(); }

    // Writes everything out (UDP datagrams to the same endpoint in one
    // batch, TUN packets in one call) and empties the outbox. Order is kept
    // within each direction.
    OutboxCounters flush(UdpBind& bind, TunDevice& tun);

private:
    // Small, so queuing a packet copies no endpoint: a datagram names its
    // endpoint by index into endpoints_.
    struct Item {
        const uint8_t* borrowed;  // TUN packets: where the bytes are; else null
        size_t offset;            // datagrams: where the bytes are in the arena
        size_t length;
        uint32_t endpoint;        // datagrams: index into endpoints_
        bool udp;
    };
    // Makes room for `size` more bytes at the arena's end (not initialised:
    // they are written over at once).
    uint8_t* reserve(size_t size);

    std::unique_ptr<uint8_t[]> arena_;
    size_t arenaUsed_ = 0, arenaSize_ = 0;
    std::vector<Item> items_;
    // Each run of datagrams to one endpoint stores it once.
    std::vector<Endpoint> endpoints_;
    std::vector<std::span<const uint8_t>> spans_;  // scratch for one batch
};

}  // namespace velmora::wg
