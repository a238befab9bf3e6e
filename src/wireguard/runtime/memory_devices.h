// In-memory stand-ins for the TUN device and the UDP bind, so that devices
// can handshake and pass packets inside one process (tests, benchmarks of
// the core path). Thread-safe like the real ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/runtime/tun_device.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::wg {

// A queue of byte strings with blocking pop and close. Shared by the
// stand-ins.
class PacketQueue {
public:
    void push(std::vector<uint8_t> packet);
    // Waits up to `timeout` for a packet; nullopt on timeout or when closed.
    std::optional<std::vector<uint8_t>> pop(std::chrono::milliseconds timeout);
    // Blocks until at least one packet is there (then moves out up to `max`)
    // or the queue is closed (then returns an empty vector).
    std::vector<std::vector<uint8_t>> popBatch(size_t max);
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> packets_;
    bool closed_ = false;
};

// A TUN device whose "kernel side" is the test: `inject` hands the device
// a packet as if an application had sent it into the interface; `written`
// gives what the device wrote toward the applications.
class MemoryTun : public TunDevice {
public:
    explicit MemoryTun(std::string name = "mem0", int mtu = 1420, bool up = true);

    void inject(std::vector<uint8_t> packet);
    std::optional<std::vector<uint8_t>> written(std::chrono::milliseconds timeout);
    // Events as the kernel would report them.
    void setUp(bool up);
    // The interface disappears: reads fail, `Closed` is reported.
    void fail();

    Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
    Status write(std::span<const std::span<const uint8_t>> packets) override;
    // The packet count of each write so far, in order.
    std::vector<size_t> writeSizes() const;
    size_t batchSize() const override { return 32; }
    Result<std::string> name() const override { return name_; }
    int mtu() const override { return mtu_; }
    TunEvent waitEvent() override;
    void close() override;

private:
    std::string name_;
    int mtu_;
    PacketQueue inbound_;   // toward the device
    PacketQueue outbound_;  // from the device
    mutable std::mutex writesMutex_;
    std::vector<size_t> writeSizes_;
    std::mutex eventMutex_;
    std::condition_variable eventCv_;
    std::deque<TunEvent> events_;
    bool closed_ = false;  // guarded by eventMutex_
};

class MemoryBind;

// A switch joining MemoryBinds by endpoint. A filter, when set, sees each
// datagram in flight and decides how many copies arrive (0 drops it, 2
// duplicates it), so tests can model loss and replays.
class MemoryNetwork {
public:
    using Filter = std::function<int(const std::vector<uint8_t>& datagram, const Endpoint& from, const Endpoint& to)>;
    void setFilter(Filter filter);
    // Delivers a datagram as if `from` had sent it (a raw injector for tests).
    void deliver(std::vector<uint8_t> datagram, const Endpoint& from, const Endpoint& to);

private:
    friend class MemoryBind;
    bool attach(const Endpoint& at, MemoryBind* bind);
    void detach(const Endpoint& at);

    std::mutex mutex_;
    std::map<std::string, MemoryBind*> binds_;  // by Endpoint::text()
    Filter filter_;
    uint16_t nextPort_ = 40000;
};

// A bind at one IP address of a MemoryNetwork (IPv4 or IPv6 literal).
class MemoryBind : public UdpBind {
public:
    MemoryBind(MemoryNetwork& network, std::string ip);
    ~MemoryBind() override;

    // The endpoint this bind is reachable at (after open).
    Endpoint local() const;

    Result<uint16_t> open(uint16_t port, uint32_t mark) override;
    Status setMark(uint32_t mark) override;
    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<Endpoint> from, std::span<uint16_t> segmentSizes) override;
    Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override;
    size_t batchSize() const override { return 32; }
    void close() override;

private:
    friend class MemoryNetwork;
    void enqueue(std::vector<uint8_t> datagram, const Endpoint& from);

    MemoryNetwork& network_;
    std::string ip_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Endpoint> local_;  // set while open
    std::deque<std::pair<std::vector<uint8_t>, Endpoint>> queue_;
    uint32_t mark_ = 0;
};

}  // namespace velmora::wg
