#include "wireguard/runtime/device.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sys_error.h"
#include "platform/wake_event.h"
#include "wireguard/core/core.h"
#include "wireguard/runtime/handshake_queue.h"
#include "wireguard/runtime/loop_guard.h"
#include "wireguard/runtime/outbox.h"

namespace velmora::wg {
namespace {

// Large enough for any IP packet a TUN device or a UDP socket can hand over;
// allocated without being touched, so only used pages become resident.
constexpr size_t kPacketBufferBytes = 65536;

// The most received datagrams handled under one hold of the core mutex, as
// many as one TUN read passes.
constexpr size_t kDatagramsPerHold = 128;

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Receive buffers of one stage, reused for every batch.
struct BatchBuffers {
    explicit BatchBuffers(size_t count)
        : storage(new uint8_t[count * kPacketBufferBytes]), sizes(count), from(count), segments(count) {
        for (size_t i = 0; i < count; ++i) bufs.emplace_back(storage.get() + i * kPacketBufferBytes, kPacketBufferBytes);
    }
    std::unique_ptr<uint8_t[]> storage;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
    std::vector<Endpoint> from;
    std::vector<uint16_t> segments;  // UDP GRO segment size per buffer, 0: one datagram
};

}  // namespace

struct Device::Impl final : CoreEvents {
    Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<UdpBind> b, const DeviceLogger& l)
        : logger(l), tun(std::move(t)), bind(std::move(b)) {
        auto n = tun->name();
        name = n ? n.value() : std::string();
    }

    const DeviceLogger& logger;
    std::unique_ptr<TunDevice> tun;
    std::unique_ptr<UdpBind> bind;
    std::string name;

    // The core and the timer thread's wake-up time, guarded by coreMutex.
    std::mutex coreMutex;
    Core core{*this};
    std::condition_variable timerCv;
    TimePoint timerSleepsUntil = TimePoint::max();
    bool stopping = false;
    std::optional<std::pair<uint16_t, uint32_t>> pendingBind;  // from bindChanged

    // The bind and the UDP thread that reads it, guarded by bindMutex
    // (rebinds from UAPI threads against shutdown).
    std::mutex bindMutex;
    std::jthread udpThread;
    std::atomic<uint16_t> boundPort{0};

    std::jthread tunThread;
    std::jthread timerThread;
    HandshakeQueue handshakeQueue;
    std::jthread handshakeThread;
    std::atomic<int> othersWaiting{0};  // stages about to take the core mutex
    std::jthread eventThread;
    // Assumed up until the TUN device's first event says otherwise, so that
    // nothing is dropped in the moment before that event is read.
    std::atomic<bool> up{true};
    // What the TUN device's events last said (false until the first one),
    // for waitUntilUp.
    mutable std::mutex linkMutex;
    mutable std::condition_variable linkCv;
    bool linkReportedUp = false;
    std::atomic<bool> shuttingDown{false};
    WakeEvent closedEvent;

    std::atomic<uint64_t> tunReadBatches{0}, udpReceiveBatches{0}, udpSendErrors{0}, tunWriteErrors{0},
        droppedWhileDown{0}, routingLoopDrops{0};
    LoopGuard loopGuard;  // used by the TUN thread only

    // --- CoreEvents (called with coreMutex held)
    void log(LogLevel level, std::string_view message) override {
        if (level == LogLevel::Error) logger.error(message);
        else logger.verbose(message);
    }
    void bindChanged(uint16_t port, uint32_t mark) override { pendingBind = {port, mark}; }

    // The one way into the core: runs `fn(core, outbox)` under the mutex,
    // wakes the timer thread when the next deadline moved earlier, then
    // writes out what the core emitted into `outbox`. Every caller but the
    // handshake thread says it waits (`othersWaiting`), so that handshake
    // work goes after it.
    template <class Fn>
    void withCore(Outbox& outbox, Fn&& fn) {
        othersWaiting.fetch_add(1, std::memory_order_relaxed);
        {
            std::unique_lock lock(coreMutex);
            othersWaiting.fetch_sub(1, std::memory_order_relaxed);
            runLocked(outbox, fn);
        }
        flush(outbox);
    }

    template <class Fn>
    void runLocked(Outbox& outbox, Fn& fn) {
        fn(core, static_cast<PacketSink&>(outbox));
        if (core.nextDeadline() < timerSleepsUntil) timerCv.notify_one();
    }

    void flush(Outbox& outbox) {
        if (outbox.empty()) return;
        auto c = outbox.flush(*bind, *tun);
        if (c.udpSendErrors) udpSendErrors += c.udpSendErrors;
        if (c.tunWriteErrors) tunWriteErrors += c.tunWriteErrors;
    }

    // One of the device's own datagrams came back in through the tunnel.
    void noteRoutingLoop() {
        if (routingLoopDrops++ == 0)
            logger.error("Dropped a datagram of this device routed into its own tunnel: a peer's endpoint is "
                         "reached through the tunnel (routing loop)");
    }

    // --- stages

    // Runs a stage's loop on its thread. The core drops a packet the crypto
    // library fails on; anything else that escapes a stage stops the
    // device the clean way rather than ending the process.
    template <class Loop>
    void runStage(Loop loop) {
        try {
            loop();
        } catch (const std::exception& e) {
            fail(std::string("A device thread failed: ") + e.what());
        }
    }

    void tunLoop() {
        nameThread("wg-tun-rx");
        BatchBuffers b(tun->batchSize());
        Outbox outbox;
        for (;;) {
            auto n = tun->read(b.bufs, b.sizes);
            if (!n) {
                if (!shuttingDown.load()) fail("TUN device failed: " + n.message());
                return;
            }
            ++tunReadBatches;
            const uint16_t port = boundPort.load();
            size_t kept = 0;
            for (size_t i = 0; i < n.value(); ++i) {
                if (loopGuard.isOwnDatagram({b.bufs[i].data(), b.sizes[i]}, port)) {
                    noteRoutingLoop();
                    continue;
                }
                if (kept != i) std::swap(b.bufs[kept], b.bufs[i]);
                b.sizes[kept++] = b.sizes[i];
            }
            TimePoint now = Clock::now();
            withCore(outbox, [&](Core& core, PacketSink& out) {
                for (size_t i = 0; i < kept; ++i) core.onTunPacket({b.bufs[i].data(), b.sizes[i]}, now, out);
            });
        }
    }

    void udpLoop() {
        nameThread("wg-udp-rx");
        BatchBuffers b(bind->batchSize());
        Outbox outbox;
        std::vector<Core::Received> datagrams;  // the batch split into datagrams
        std::vector<Core::Received> handshakes;
        for (;;) {
            auto n = bind->receive(b.bufs, b.sizes, b.from, b.segments);
            if (!n) return;  // closed for a rebind or for shutdown
            ++udpReceiveBatches;
            if (!up.load()) {
                // A down interface takes no traffic, as if the bind were closed.
                droppedWhileDown += n.value();
                continue;
            }
            // Handshake messages go to their own queue and thread; the rest
            // (data, cookie replies) to the core here, in order.
            datagrams.clear();
            handshakes.clear();
            for (size_t i = 0; i < n.value(); ++i) {
                const size_t step = b.segments[i] ? b.segments[i] : b.sizes[i];
                for (size_t off = 0; off < b.sizes[i]; off += step) {
                    const Core::Received r{{b.bufs[i].data() + off, std::min(step, b.sizes[i] - off)}, &b.from[i]};
                    (Core::isHandshakeMessage(r.bytes) ? handshakes : datagrams).push_back(r);
                }
            }
            TimePoint now = Clock::now();
            if (!handshakes.empty()) handshakeQueue.push(handshakes, now);
            // A batch holds up to 16 x 64 datagrams: they go to the core a
            // slice per lock hold, so that the TUN thread never waits for
            // the whole of it.
            const std::span<const Core::Received> all(datagrams);
            for (size_t start = 0; start < all.size(); start += kDatagramsPerHold) {
                const auto slice = all.subspan(start, std::min(kDatagramsPerHold, all.size() - start));
                withCore(outbox, [&](Core& core, PacketSink& out) { core.onUdpDatagrams(slice, now, out); });
            }
        }
    }

    // Handshake messages one per hold of the core lock, so that data
    // messages of the other stages pass between two X25519 computations;
    // a stage waiting for the lock goes first (a thread that has just
    // released a mutex would most often take it again before the woken
    // waiter runs). The replies go out once no message waits, or after
    // kRepliesPerFlush: a flood's cookie replies leave in a few sends.
    void handshakeLoop() {
        nameThread("wg-handshake");
        constexpr int kYieldsForOthers = 64;
        constexpr size_t kRepliesPerFlush = 32;
        Outbox outbox;
        HandshakeQueue::Message m;
        HandshakeBacklog backlog;
        size_t held = 0;
        auto handle = [&](Core& core, PacketSink& out) {
            core.onHandshakeMessage(m.view(), m.from, backlog, Clock::now(), out);
        };
        while (handshakeQueue.pop(m, backlog)) {
            for (int i = 0; i < kYieldsForOthers && othersWaiting.load(std::memory_order_relaxed) > 0; ++i)
                std::this_thread::yield();
            {
                std::lock_guard lock(coreMutex);
                runLocked(outbox, handle);
            }
            if (backlog.waiting <= 1 || ++held >= kRepliesPerFlush) {
                flush(outbox);
                held = 0;
            }
        }
    }

    void timerLoop() {
        nameThread("wg-timers");
        Outbox outbox;
        while (waitForDueTimer()) {
            withCore(outbox, [](Core& core, PacketSink& out) { core.onTimer(Clock::now(), out); });
        }
    }

    // Sleeps exactly until the core's next deadline (an idle device never
    // wakes); true when a timer is due, false when the device stops.
    bool waitForDueTimer() {
        std::unique_lock lock(coreMutex);
        while (!stopping) {
            const TimePoint deadline = core.nextDeadline();
            if (deadline <= Clock::now()) return true;
            timerSleepsUntil = deadline;
            if (deadline == TimePoint::max()) timerCv.wait(lock);
            else timerCv.wait_until(lock, deadline);
            timerSleepsUntil = TimePoint::max();
        }
        return false;
    }

    void eventLoop() {
        nameThread("wg-tun-events");
        for (;;) {
            TunEvent e = tun->waitEvent();
            if (e == TunEvent::Closed) {
                if (!shuttingDown.load()) fail("TUN device was closed");
                return;
            }
            if (e == TunEvent::MtuChanged) {
                // Padding stays within the new MTU.
                const int mtu = tun->mtu();
                Outbox outbox;
                withCore(outbox, [&](Core& core, PacketSink&) { core.setMtu(static_cast<size_t>(std::max(mtu, 0))); });
                logger.verbosef("Interface MTU is now {}", mtu);
                continue;
            }
            bool nowUp = e == TunEvent::Up;
            if (up.exchange(nowUp) != nowUp) logger.verbosef("Interface state is now {}", nowUp ? "up" : "down");
            setLinkReported(nowUp);
        }
    }

    void setLinkReported(bool nowUp) {
        {
            std::lock_guard lock(linkMutex);
            linkReportedUp = nowUp;
        }
        linkCv.notify_all();
    }

    void startUdpThread() {
        udpThread = std::jthread([this] { runStage([this] { udpLoop(); }); });
    }

    // Opens the bind on `port` and tells the core the port it got. Called
    // with bindMutex held and no UDP thread running.
    Status openBind(uint16_t port, uint32_t mark) {
        auto actual = bind->open(port, mark);
        if (!actual) return actual.error();
        boundPort = actual.value();
        startUdpThread();
        Outbox outbox;
        withCore(outbox, [&](Core& core, PacketSink&) { core.setBoundPort(actual.value()); });
        logger.verbosef("UDP bind listening on port {}", actual.value());
        return {};
    }

    // Applies a listen_port/fwmark change requested through UAPI.
    int rebind(uint16_t port, uint32_t mark) {
        std::lock_guard lock(bindMutex);
        if (shuttingDown.load()) return 0;
        if (port != 0 && port == boundPort.load()) {
            if (auto s = bind->setMark(mark); !s) {
                logger.errorf("Failed to set fwmark: {}", s.message());
                return EINVAL;
            }
            return 0;
        }
        bind->close();
        if (udpThread.joinable()) udpThread.join();
        if (auto s = openBind(port, mark); !s) {
            logger.errorf("Failed to bind UDP port {}: {}", port, s.message());
            // Keep the device reachable on some port rather than on none.
            if (auto again = openBind(0, mark); !again) logger.errorf("Failed to bind UDP: {}", again.message());
            return EADDRINUSE;
        }
        return 0;
    }

    // Stops the stages' blocking calls; the closed signal fires. Threads are
    // joined by close(). Safe from a stage thread.
    void beginStop() {
        {
            std::lock_guard lock(coreMutex);
            stopping = true;
        }
        timerCv.notify_all();
        handshakeQueue.close();
        setLinkReported(false);
        tun->close();
        {
            std::lock_guard lock(bindMutex);
            bind->close();
        }
    }

    void fail(const std::string& reason) {
        if (shuttingDown.exchange(true)) return;
        logger.errorf("{}; closing the device", reason);
        beginStop();
        closedEvent.fire();
    }

    // Shutdown order: mark shutting down (stages stop treating errors as
    // failures), wake every stage (timer cv, TUN close, bind close), join the
    // stages, fire the closed signal.
    void close() {
        shuttingDown.store(true);
        closedEvent.fire();  // also ends UAPI connections served on this device
        beginStop();
        for (auto* t : {&tunThread, &timerThread, &eventThread, &handshakeThread}) {
            if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
        }
        std::lock_guard lock(bindMutex);
        if (udpThread.joinable() && udpThread.get_id() != std::this_thread::get_id()) udpThread.join();
    }
};

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind, const DeviceLogger& logger,
               const CipherChoice& cipher)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), logger)) {
    Impl& d = *impl_;
    Outbox outbox;
    d.withCore(outbox, [&](Core& core, PacketSink&) {
        core.setMtu(static_cast<size_t>(std::max(d.tun->mtu(), 0)));
        core.setDataCipher(*cipher.kind);
    });
    logger.verbose(cipher.reason);
    {
        std::lock_guard lock(d.bindMutex);
        if (auto s = d.openBind(0, 0); !s) logger.errorf("Failed to bind UDP: {}", s.message());
    }
    d.eventThread = std::jthread([&d] { d.runStage([&d] { d.eventLoop(); }); });
    d.timerThread = std::jthread([&d] { d.runStage([&d] { d.timerLoop(); }); });
    d.handshakeThread = std::jthread([&d] { d.runStage([&d] { d.handshakeLoop(); }); });
    d.tunThread = std::jthread([&d] { d.runStage([&d] { d.tunLoop(); }); });
}

Device::~Device() { close(); }

int Device::uapiSet(std::string_view body) {
    Impl& d = *impl_;
    int result = 0;
    std::optional<std::pair<uint16_t, uint32_t>> bindRequest;
    Outbox outbox;
    d.withCore(outbox, [&](Core& core, PacketSink& out) {
        result = core.uapiSet(body, Clock::now(), out);
        bindRequest = std::exchange(d.pendingBind, std::nullopt);
    });
    // Rebinding joins the UDP thread, which may wait for the core mutex:
    // done here, outside it.
    if (bindRequest) {
        int bindResult = d.rebind(bindRequest->first, bindRequest->second);
        if (result == 0) result = bindResult;
    }
    if (result != 0) d.logger.errorf("UAPI set failed: {} (errno={})", errnoText(result), result);
    return result;
}

SecretText Device::uapiGet() {
    Impl& d = *impl_;
    SecretText body;
    Outbox outbox;
    d.withCore(outbox, [&](Core& core, PacketSink&) { body = core.uapiGet(); });
    body += "errno=0\n\n";
    return body;
}

void Device::close() { impl_->close(); }
int Device::closedFd() const { return impl_->closedEvent.fd(); }
bool Device::isClosed() const { return impl_->closedEvent.fired(); }
void Device::waitClosed() const { impl_->closedEvent.wait(); }

bool Device::waitUntilUp(std::chrono::milliseconds timeout) const {
    const Impl& d = *impl_;
    std::unique_lock lock(d.linkMutex);
    d.linkCv.wait_for(lock, timeout, [&d] { return d.linkReportedUp || d.shuttingDown.load(); });
    return d.linkReportedUp && !d.shuttingDown.load();
}
const std::string& Device::name() const { return impl_->name; }
const DeviceLogger& Device::logger() const { return impl_->logger; }
uint16_t Device::listenPort() const { return impl_->boundPort.load(); }

DeviceStats Device::stats() const {
    Impl& d = *impl_;
    uint64_t cryptoFailures = 0;
    {
        std::lock_guard lock(d.coreMutex);
        cryptoFailures = d.core.cryptoFailures();
    }
    return DeviceStats{d.tunReadBatches.load(), d.udpReceiveBatches.load(), d.udpSendErrors.load(),
                       d.tunWriteErrors.load(), d.droppedWhileDown.load(), d.bind->delayDrops(),
                       d.routingLoopDrops.load(), d.handshakeQueue.dropped(), cryptoFailures};
}

}  // namespace velmora::wg
