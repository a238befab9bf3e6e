// A WireGuard device: the protocol core run on a TUN device and a UDP bind.
//
// Threads (each named for its stage): "wg-tun-rx" reads IP packets from the
// TUN device and encrypts them; "wg-udp-rx" receives datagrams and decrypts
// them, and queues handshake messages for "wg-handshake", which handles
// them one per hold of the core mutex; "wg-timers" sleeps until the core's next deadline (no periodic tick);
// "wg-tun-events" follows the interface's up/down/closed events. All calls
// into the core are serialised by one mutex; the packets it emits are
// collected per call and written out after the mutex is released, in
// batches (sendmmsg) where the bind allows.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/secret_text.h"
#include "wireguard/runtime/cipher_choice.h"
#include "wireguard/runtime/device_logger.h"
#include "wireguard/runtime/tun_device.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::wg {

// Counters of packets the device dropped outside the core (the core keeps
// its own per-peer counters).
struct DeviceStats {
    uint64_t tunReadBatches = 0;
    uint64_t udpReceiveBatches = 0;
    uint64_t udpSendErrors = 0;
    uint64_t tunWriteErrors = 0;
    uint64_t droppedWhileDown = 0;
    uint64_t udpDelayDrops = 0;  // data dropped to keep the receive queue short
    uint64_t routingLoopDrops = 0;  // own datagrams routed back into the tunnel
    uint64_t handshakeQueueDrops = 0;  // handshake messages pushed out by newer ones
    uint64_t cryptoFailures = 0;  // packets the crypto library failed on
};

class Device {
public:
    // Starts the device's threads. The UDP bind is opened on a free port at
    // once (UAPI `listen_port` rebinds it). The logger must outlive the
    // device. Data messages are sealed with `cipher`, whose reason the
    // device logs (verbose) as it starts.
    Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind, const DeviceLogger& logger,
           const CipherChoice& cipher);
    // Closes the device (see close()).
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Applies a UAPI "set" body: the lines after "set=1\n" (the final blank
    // line is optional). Returns 0 or the positive errno value of the UAPI
    // "errno=" answer; a rejected text is logged at error level.
    int uapiSet(std::string_view body);

    // The UAPI "get" answer: the key=value lines followed by "errno=0\n\n".
    // It holds the keys, so its memory is wiped when released.
    SecretText uapiGet();

    // Shuts the device down: stops and joins its threads, closes the TUN
    // device and the bind, fires the closed signal. Idempotent; safe from
    // any thread except the device's own.
    void close();

    // The closed signal: a descriptor that becomes readable (and stays so)
    // once the device has shut down, by close() or because its TUN device
    // failed or was deleted. For poll() loops beside signals.
    int closedFd() const;
    bool isClosed() const;
    // Blocks until the closed signal fires.
    void waitClosed() const;

    // Blocks until the TUN device has reported the interface up (its
    // events are read on a thread of their own, so a link set up a moment
    // ago may not count yet), the device closes, or `timeout` passes. True
    // when up. Datagrams that arrive while the interface is down are
    // dropped, so a caller that brings the link up waits here before it
    // applies a configuration that starts a handshake.
    bool waitUntilUp(std::chrono::milliseconds timeout) const;

    // The TUN interface name (as reported by the TUN device).
    const std::string& name() const;
    // The logger the device was made with.
    const DeviceLogger& logger() const;
    // The UDP port the bind is listening on.
    uint16_t listenPort() const;
    DeviceStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::wg
