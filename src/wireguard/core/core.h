// The WireGuard protocol core: everything of the protocol without I/O and
// without threads. Packets and the current time go in; the datagrams and IP
// packets a call emits go to the `PacketSink` passed to that call, log lines
// and rebind requests to `CoreEvents`; `nextDeadline()` says when the core
// wants `onTimer` again.
//
// Core has a destructor and is neither copyable nor movable (it owns the
// protocol state behind a private pointer).
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret_text.h"

namespace velmora::wg {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// Timers run on the monotonic clock passed into each call; the wall clock
// is read only for handshake timestamps and the time of the last handshake.
using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// The local address a peer's datagrams arrived at; replies leave from it,
// so they pass the peer's NAT and firewall. The core only carries it.
struct LocalAddress {
    sa_family_t family = AF_UNSPEC;  // AF_UNSPEC: none, routing picks the source
    uint32_t ifindex = 0;            // the arrival interface
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    bool operator==(const LocalAddress&) const = default;
};

// What waited in the runtime's handshake queue when a handshake message was
// taken from it: how many messages (that one included), and how long that
// one had waited.
struct HandshakeBacklog {
    size_t waiting = 0;
    std::chrono::nanoseconds waited{0};
};

// A UDP peer address (IPv4 or IPv6), with the local address to send from
// when one is known.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    LocalAddress local;
    // "1.2.3.4:51820" / "[::1]:51820" / "[fe80::1%eth0]:51820"; numeric
    // addresses only, no name lookup; the scope of an IPv6 address is an
    // interface name or index.
    static std::optional<Endpoint> parse(std::string_view hostPort);
    // The scope is printed as the interface's name while it has one.
    std::string text() const;
    bool operator==(const Endpoint&) const;
};

enum class LogLevel { Error, Verbose };

// Where one core call's output goes. Passed to every entry point that can
// emit, so the caller decides per call (per thread) where packets collect.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    // `datagram` is valid only during the call, unless it is the space the
    // last datagramSpace call gave.
    virtual void sendUdp(std::span<const uint8_t> datagram, const Endpoint& to) = 0;
    // Room for the next datagram of `size` bytes, which the core encrypts
    // into and then passes to sendUdp: the sink keeps it without a copy.
    // Empty when the sink offers none (the core then uses its own buffer).
    virtual std::span<uint8_t> datagramSpace(size_t size) {
        (void)size;
        return {};
    }
    // `ipPacket` lies inside a datagram passed to the same core call (it is
    // decrypted in place) and stays valid as long as that datagram's buffer.
    virtual void writeTun(std::span<const uint8_t> ipPacket) = 0;
};

// Implemented by the runtime; called synchronously from Core methods.
class CoreEvents {
public:
    virtual ~CoreEvents() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;  // never given secrets
    // UAPI changed listen_port/fwmark; the runtime rebinds and calls
    // core.setBoundPort(actual).
    virtual void bindChanged(uint16_t listenPort, uint32_t fwmark) = 0;
};

struct CoreState;
class DataCipherKind;

// Not thread-safe: the runtime serialises calls (a mutex).
class Core {
public:
    // `wallClock` defaults to the system clock (tests inject their own).
    explicit Core(CoreEvents& events, WallClock wallClock = {});
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The lines after "set=1\n" up to the blank line; returns 0 or a positive
    // errno value (EINVAL, EPROTO...) as the UAPI "errno=" answer.
    int uapiSet(std::string_view body, TimePoint now, PacketSink& out);
    // The "get=1" answer body lines (without "errno=0\n\n"; the runtime
    // appends it). Holds keys: wiped when released.
    SecretText uapiGet();
    void setBoundPort(uint16_t actualPort);
    // The TUN interface's MTU: data padding never makes a packet longer
    // than this (0, the default: no bound).
    void setMtu(size_t mtu);
    // The library that seals and opens data messages of the sessions made
    // from now on (libgcrypt until set); `kind` outlives the core.
    void setDataCipher(const DataCipherKind& kind);
    // Datagrams received together (one receive batch), in order; each may be
    // decrypted in place. Handshake messages among them are handled as
    // they come, as if no queue held them (a backlog of none).
    struct Received {
        std::span<uint8_t> bytes;
        const Endpoint* from;
    };
    void onUdpDatagrams(std::span<const Received> batch, TimePoint now, PacketSink& out);
    // Whether a datagram is a handshake message (an initiation or a
    // response, by type and size). The runtime queues these apart from
    // data messages, so that their X25519 work never holds data back, and
    // hands them over one at a time through onHandshakeMessage.
    static bool isHandshakeMessage(std::span<const uint8_t> datagram);
    // One handshake message taken from the runtime's handshake queue, with
    // what waited in that queue: the signal that puts the device under load
    // (cookie replies and the per-source limit; see rate_limiter.h).
    void onHandshakeMessage(std::span<uint8_t> msg, const Endpoint& from, const HandshakeBacklog& backlog,
                            TimePoint now, PacketSink& out);
    // One datagram alone (a batch of one). May decrypt in place.
    void onUdpDatagram(std::span<uint8_t> datagram, const Endpoint& from, TimePoint now, PacketSink& out);
    // An IP packet read from TUN.
    void onTunPacket(std::span<const uint8_t> ipPacket, TimePoint now, PacketSink& out);
    // Runs every due protocol timer.
    void onTimer(TimePoint now, PacketSink& out);
    // TimePoint::max() when nothing is scheduled.
    TimePoint nextDeadline() const;
    uint16_t listenPort() const;
    uint32_t fwmark() const;
    // Packets dropped because the crypto library failed while handling them.
    uint64_t cryptoFailures() const;

    // Test hook: moves the send counter of the peer's current session, so
    // the message limits (2^60 and 2^64 - 2^13 - 1) can be reached in a
    // test. False when the peer has no current session.
    bool setSendCounterForTesting(const std::array<uint8_t, 32>& peerPublicKey, uint64_t counter);

private:
    std::unique_ptr<CoreState> state_;
};

}  // namespace velmora::wg
