// Packets the core emits during one call, held until the core mutex is
// released and then written out in batches. The arena and the index are
// reused from call to call, so steady traffic allocates nothing.
#pragma once

#include <cstdint>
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
    void sendUdp(std::span<const uint8_t> datagram, const Endpoint& to) override { add(datagram, true, &to); }
    void writeTun(std::span<const uint8_t> packet) override { add(packet, false, nullptr); }
    bool empty() const { return items_.empty(); }

    // Writes everything out (UDP datagrams to the same endpoint in one
    // batch, TUN packets in one call) and empties the outbox. Order is kept
    // within each direction.
    OutboxCounters flush(UdpBind& bind, TunDevice& tun);

private:
    struct Item {
        size_t offset;
        size_t length;
        bool udp;
        Endpoint to;
    };
    void add(std::span<const uint8_t> bytes, bool udp, const Endpoint* to);

    std::vector<uint8_t> arena_;
    std::vector<Item> items_;
    std::vector<std::span<const uint8_t>> spans_;  // scratch for one batch
};

}  // namespace velmora::wg
