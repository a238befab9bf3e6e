// The core's internal state and the stages of its packet paths, split over
// handshake_flow.cpp (handshake and cookie messages), transport.cpp (data
// messages), timers.cpp (timer hooks and expiries) and core.cpp (entry points
// and UAPI).
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "wireguard/core/allowed_ips.h"
#include "wireguard/core/cookie.h"
#include "wireguard/core/core.h"
#include "wireguard/core/noise.h"
#include "wireguard/core/peer.h"
#include "wireguard/core/rate_limiter.h"

namespace velmora::wg {

// What a local index names: a peer's in-flight handshake or one of its sessions.
struct IndexEntry {
    Peer* peer = nullptr;
    Keypair* keypair = nullptr;  // nullptr: the handshake
};

// Counts of dropped packets by reason, for logs and tests.
struct DropCounters {
    uint64_t malformed = 0, mac = 0, handshake = 0, cookieSent = 0, rateLimited = 0, unknownIndex = 0,
             decrypt = 0, replay = 0, sourceNotAllowed = 0, noRoute = 0, cryptoFailure = 0;
};

struct CoreState {
    CoreState(CoreEvents& e, WallClock w) : events(e), wallClock(std::move(w)) {}

    CoreEvents& events;
    WallClock wallClock;
    StaticIdentity identity;
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
    size_t mtu = 0;  // the TUN MTU; 0: unknown
    const DataCipherKind* dataCipher = &libgcryptDataCipher();  // for sessions made from now on
    std::vector<std::unique_ptr<Peer>> peers;  // in creation order, for `get`
    std::map<Key, Peer*> peersByKey;
    std::unordered_map<uint32_t, IndexEntry> indices;
    AllowedIps allowedIps;
    CookieChecker cookieChecker;
    LoadDetector load;
    SourceRateLimiter rateLimiter;
    DropCounters drops;
    std::vector<uint8_t> sendBuffer;  // reused for every outgoing data message
    std::optional<WallTime> lastStamp;  // the wall time of the last initiation sent

    // The TAI64N stamp of an initiation sent now.
    Tai64n nextTimestamp();
    void log(LogLevel level, const std::string& text) { events.log(level, text); }
    // Runs one packet's (or one peer's timers') handling. libgcrypt's
    // wrappers report a failure of the library by throwing: it costs that
    // packet, counted and logged the first time, never the device.
    template <class Fn>
    void guarded(Fn&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            noteCryptoFailure(e.what());
        }
    }
    void noteCryptoFailure(const char* what);
    std::string peerName(const Peer& p) const;

    // Peers and indices.
    Peer* addPeer(const Key& publicKey);
    void removePeer(Peer* peer);
    uint32_t newIndex(Peer* peer, Keypair* keypair);
    void dropIndex(uint32_t index);
    void dropKeypair(std::unique_ptr<Keypair>& slot);
    // Runs `step`, which hands the new `index` to a handshake; an index left
    // behind by a step that throws would name the peer after it is gone.
    template <class Step>
    bool withIndex(uint32_t index, Step&& step) {
        try {
            return step();
        } catch (...) {
            dropIndex(index);
            throw;
        }
    }
    void clearHandshake(Peer& peer);
    void setPrivateKey(const SecretKey& key);

    // Packet stages. Each takes the sink of the entry-point call it runs in.

    // Handshake stages.
    void sendInitiation(Peer& peer, TimePoint now, bool isRetry, PacketSink& out);
    void onDatagram(std::span<uint8_t> datagram, const Endpoint& from, TimePoint now, PacketSink& out);
    void onHandshakeMessage(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out);
    void onInitiation(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out);
    void onResponse(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out);
    void onCookieReply(std::span<uint8_t> msg, TimePoint now);
    void installSession(Peer& peer, const SessionKeys& keys, TimePoint now);

    // Transport stages.
    void onTransport(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out);
    void sendData(Peer& peer, Keypair& kp, std::span<const uint8_t> packet, TimePoint now, PacketSink& out);
    void sendStaged(Peer& peer, TimePoint now, PacketSink& out);
    void sendKeepalive(Peer& peer, TimePoint now, PacketSink& out);
    void stage(Peer& peer, std::span<const uint8_t> packet);
    void sendDatagram(Peer& peer, std::span<const uint8_t> datagram, PacketSink& out);

    // Timer hooks, named after the events that arm or disarm timers.
    void timersDataSent(Peer& p, TimePoint now);
    void timersDataReceived(Peer& p, TimePoint now);
    void timersAnyAuthenticatedPacketSent(Peer& p);
    void timersAnyAuthenticatedPacketReceived(Peer& p);
    void timersAnyAuthenticatedPacketTraversal(Peer& p, TimePoint now);
    void timersHandshakeInitiated(Peer& p, TimePoint now);
    void timersHandshakeComplete(Peer& p);
    void timersSessionDerived(Peer& p, TimePoint now);
    void runTimers(Peer& p, TimePoint now, PacketSink& out);
};

}  // namespace velmora::wg
