/*
 * Passes packets between threads through locked queues in place of real devices. MemoryTun joins
 * two PacketQueues: inject feeds the one read drains, and write fills the one written drains,
 * while interface events reach waitEvent through a queue of their own. A MemoryBind sends by
 * asking the MemoryNetwork to deliver, which looks up the receiving bind by endpoint text and
 * enqueues there for its receive. deliver holds the network's lock while it takes a bind's, so
 * bind code must let go of its own lock before it calls the network.
 */
#include "wireguard/runtime/memory_devices.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace velmora::wg {

void PacketQueue::push(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        packets_.push_back(std::move(packet));
    }
    cv_.notify_all();
}

std::optional<std::vector<uint8_t>> PacketQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Closing also ends the wait, but packets queued before it are still handed out one by one;
    // nullopt needs an empty queue.
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !packets_.empty(); }) || packets_.empty())
        return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
}

std::vector<std::vector<uint8_t>> PacketQueue::popBatch(size_t max) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    std::vector<std::vector<uint8_t>> out;
    // Unlike pop, this gives nothing once closed, even with packets left. read takes an empty
    // result to mean closed, which holds as long as max is at least 1.
    while (!closed_ && !packets_.empty() && out.size() < max) {
        out.push_back(std::move(packets_.front()));
        packets_.pop_front();
    }
    return out;
}

void PacketQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool PacketQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// --- MemoryTun

MemoryTun::MemoryTun(std::string name, int mtu, bool up) : name_(std::move(name)), mtu_(mtu) {
    events_.push_back(up ? TunEvent::Up : TunEvent::Down);
}

void MemoryTun::inject(std::vector<uint8_t> packet) { inbound_.push(std::move(packet)); }

std::optional<std::vector<uint8_t>> MemoryTun::written(std::chrono::milliseconds timeout) {
    return outbound_.pop(timeout);
}

void MemoryTun::setUp(bool up) {
    {
        std::lock_guard lock(eventMutex_);
        events_.push_back(up ? TunEvent::Up : TunEvent::Down);
    }
    eventCv_.notify_all();
}

void MemoryTun::fail() {
    // Closing the inbound side makes both read and write fail. The Closed event goes in behind
    // those not yet taken, so waitEvent reports them first; close() cuts ahead of them instead.
    inbound_.close();
    {
        std::lock_guard lock(eventMutex_);
        events_.push_back(TunEvent::Closed);
    }
    eventCv_.notify_all();
}

Result<size_t> MemoryTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
    // A batch whose packets are all too long leaves count at 0, and the loop waits for another
    // rather than report an empty read.
    for (;;) {
        auto batch = inbound_.popBatch(bufs.size());
        if (batch.empty()) return Error("TUN device closed");
        size_t count = 0;
        // count moves only on a fit, so kept packets leave no gaps: of sizes 100, 9000 and 60 with
        // 2000-byte buffers, 100 and 60 land in buffers 0 and 1.
        for (auto& p : batch) {
            if (p.size() > bufs[count].size()) continue;  // too long: dropped like the kernel's truncation
            std::memcpy(bufs[count].data(), p.data(), p.size());
            sizes[count++] = p.size();
        }
        if (count > 0) return count;
    }
}

Status MemoryTun::write(std::span<const std::span<const uint8_t>> packets) {
    if (inbound_.closed()) return Error("TUN device closed");
    {
        // Counted first: a reader that has seen the packets sees the write.
        std::lock_guard lock(writesMutex_);
        writeSizes_.push_back(packets.size());
    }
    for (auto p : packets) outbound_.push(std::vector<uint8_t>(p.begin(), p.end()));
    return {};
}

std::vector<size_t> MemoryTun::writeSizes() const {
    std::lock_guard lock(writesMutex_);
    return writeSizes_;
}

TunEvent MemoryTun::waitEvent() {
    std::unique_lock lock(eventMutex_);
    eventCv_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (closed_) return TunEvent::Closed;
    TunEvent e = events_.front();
    // Closed stays queued and sets closed_, so every later call returns it at once.
    if (e == TunEvent::Closed) closed_ = true;
    else events_.pop_front();
    return e;
}

void MemoryTun::close() {
    inbound_.close();
    {
        std::lock_guard lock(eventMutex_);
        closed_ = true;
    }
    eventCv_.notify_all();
}

// --- MemoryNetwork

void MemoryNetwork::setFilter(Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

void MemoryNetwork::deliver(std::vector<uint8_t> datagram, const Endpoint& from, const Endpoint& to) {
    std::lock_guard lock(mutex_);
    // The filter runs under the network's lock, so it must not call setFilter or deliver itself.
    // It also sees datagrams to endpoints where nobody is bound.
    int copies = filter_ ? filter_(datagram, from, to) : 1;
    auto it = binds_.find(to.text());
    if (it == binds_.end()) return;  // nobody there: lost like on a real network
    // Done under the lock so that detach, and with it the bind's close, waits until delivery no
    // longer uses the pointer.
    for (int i = 0; i < copies; ++i) it->second->enqueue(datagram, from);
}

bool MemoryNetwork::attach(const Endpoint& at, MemoryBind* bind) {
    std::lock_guard lock(mutex_);
    return binds_.emplace(at.text(), bind).second;
}

void MemoryNetwork::detach(const Endpoint& at) {
    std::lock_guard lock(mutex_);
    binds_.erase(at.text());
}

// --- MemoryBind

MemoryBind::MemoryBind(MemoryNetwork& network, std::string ip) : network_(network), ip_(std::move(ip)) {}

// Takes this object's raw pointer out of the network's map, so the network must outlive the bind.
MemoryBind::~MemoryBind() { close(); }

Endpoint MemoryBind::local() const {
    std::lock_guard lock(mutex_);
    return local_.value_or(Endpoint{});
}

Result<uint16_t> MemoryBind::open(uint16_t port, uint32_t mark) {
    close();
    // A fixed port gets one try. Port 0 takes the next number from the network's shared counter,
    // which starts at 40000, and moves on while the number is taken.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint16_t p = port;
        if (p == 0) {
            std::lock_guard lock(network_.mutex_);
            p = network_.nextPort_++;
        }
        bool v6 = ip_.find(':') != std::string::npos;
        auto ep = Endpoint::parse(v6 ? fmt::format("[{}]:{}", ip_, p) : fmt::format("{}:{}", ip_, p));
        if (!ep) return Error(fmt::format("bad address {}", ip_));
        if (network_.attach(*ep, this)) {
            std::lock_guard lock(mutex_);
            local_ = *ep;
            mark_ = mark;
            return p;
        }
        if (port != 0) return Error(fmt::format("bind UDP port {}: Address already in use", port));
    }
    return Error("no free port");
}

Status MemoryBind::setMark(uint32_t mark) {
    std::lock_guard lock(mutex_);
    mark_ = mark;
    return {};
}

Result<size_t> MemoryBind::receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<Endpoint> from, std::span<uint16_t> segmentSizes) {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return !local_ || !queue_.empty(); });
        if (!local_) return Error("UDP bind closed");
        size_t count = 0;
        while (!queue_.empty() && count < bufs.size()) {
            auto& [data, source] = queue_.front();
            if (data.size() <= bufs[count].size()) {
                std::memcpy(bufs[count].data(), data.data(), data.size());
                sizes[count] = data.size();
                from[count] = source;
                segmentSizes[count] = 0;
                ++count;
            }
            // Removed whether copied or not, so a datagram too long for its buffer is lost and
            // cannot block those behind it.
            queue_.pop_front();
        }
        if (count > 0) return count;
    }
}

Status MemoryBind::send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) {
    Endpoint self;
    {
        std::lock_guard lock(mutex_);
        if (!local_) return Error("UDP bind closed");
        self = *local_;
    }
    for (auto d : datagrams) network_.deliver(std::vector<uint8_t>(d.begin(), d.end()), self, to);
    return {};
}

void MemoryBind::close() {
    std::optional<Endpoint> was;
    {
        std::lock_guard lock(mutex_);
        // An empty local_ makes receive fail and enqueue refuse. The old endpoint is kept aside so
        // that detach can run after the lock is released.
        was = std::exchange(local_, std::nullopt);
        queue_.clear();
    }
    if (was) network_.detach(*was);
    cv_.notify_all();
}

void MemoryBind::enqueue(std::vector<uint8_t> datagram, const Endpoint& from) {
    {
        std::lock_guard lock(mutex_);
        if (!local_) return;
        queue_.emplace_back(std::move(datagram), from);
    }
    cv_.notify_all();
}

}  // namespace velmora::wg
