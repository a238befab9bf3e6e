// Core: the entry points, peer bookkeeping and applying UAPI changes.
#include "wireguard/core/core.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>

#include "wireguard/core/core_state.h"
#include "wireguard/core/messages.h"
#include "wireguard/core/uapi_config.h"

namespace velmora::wg {

// The wall clock read at this moment, so a clock corrected while the device
// runs (NTP on a board without a real-time clock, suspend and resume) is
// followed at once; but never at or below the last stamp sent, so a clock
// that steps back does not get initiations refused as replays.
Tai64n CoreState::nextTimestamp() {
    // The encoded stamps are compared, not the raw times, so two readings that encode alike also
    // count as not later. If the last stamp was 100 s and the clock now reads 90 s, the result is
    // 100 s plus one granule, and each further call adds one more until the clock passes it.
    WallTime t = wallClock();
    if (lastStamp && !tai64nAfter(tai64n(t), tai64n(*lastStamp))) t = *lastStamp + kTai64nGranularity;
    lastStamp = t;
    return tai64n(t);
}

// The test sees the count before the increment, so only the move from 0 to 1 logs. uapiSet also
// compares this counter to learn that a guarded step threw.
void CoreState::noteCryptoFailure(const char* what) {
    if (drops.cryptoFailure++ == 0)
        log(LogLevel::Error, std::string("A packet was dropped: the crypto library failed (") + what +
                                 "); later failures are counted, not logged");
}

// "peer(AbCd…WxYz)": a short public-key name, as logs show peers.
std::string CoreState::peerName(const Peer& p) const {
    // 32 key bytes become 44 base64 characters and a terminator, which fits. The last character is
    // the padding "=", so the tail taken below starts 5 from the end and is 4 long, which leaves
    // the padding out.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, p.publicKey.data(), p.publicKey.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string s(b64);
    return "peer(" + s.substr(0, 4) + "…" + s.substr(s.size() - 5, 4) + ")";
}

// The key must not be in peersByKey yet: a second peer would take over the map entry while the
// first stayed in the vector. The vector owns the peer and the map borrows a pointer that stays
// valid when the vector grows. Registration comes last, so a throw in the key setup leaves no
// half-made peer behind.
Peer* CoreState::addPeer(const Key& publicKey) {
    auto peer = std::make_unique<Peer>();
    peer->publicKey = publicKey;
    peer->handshake.remoteStatic = publicKey;
    peer->handshake.precompute(identity);
    peer->cookies.setPeerKey(publicKey);
    Peer* raw = peer.get();
    peers.push_back(std::move(peer));
    peersByKey[publicKey] = raw;
    return raw;
}

// The index table, the allowed IPs and the key map all hold plain pointers to the peer, so they
// are cleared before the vector entry that owns it is erased. The caller's pointer dangles
// afterwards.
void CoreState::removePeer(Peer* peer) {
    clearHandshake(*peer);
    dropKeypair(peer->previous);
    dropKeypair(peer->current);
    dropKeypair(peer->next);
    allowedIps.removePeer(peer);
    peersByKey.erase(peer->publicKey);
    std::erase_if(peers, [&](const auto& p) { return p.get() == peer; });
}

// Random, unused and never 0 (0 marks "no index" in a handshake).
uint32_t CoreState::newIndex(Peer* peer, Keypair* keypair) {
    // The index is registered before it is returned, so a later call cannot hand it out again
    // while it is in use. A null keypair marks the entry as a handshake's.
    uint32_t index;
    do {
        index = randomU32();
    } while (index == 0 || indices.count(index) != 0);
    indices.emplace(index, IndexEntry{peer, keypair});
    return index;
}

void CoreState::dropIndex(uint32_t index) { indices.erase(index); }

// The index entry points at the keypair, so it is removed before the keypair is freed. An empty
// slot is left as it is.
void CoreState::dropKeypair(std::unique_ptr<Keypair>& slot) {
    if (!slot) return;
    dropIndex(slot->localIndex);
    slot.reset();
}

void CoreState::clearHandshake(Peer& peer) {
    if (peer.handshake.localIndex != 0) dropIndex(peer.handshake.localIndex);
    peer.handshake.reset();
}

// Setting the same key again returns early and leaves sessions and handshakes running. Otherwise
// the identity changes first, because the cookie keys, the check for a peer with our own key and
// each peer's precomputation are derived from it.
void CoreState::setPrivateKey(const SecretKey& key) {
    if (identity.present && constantTimeEqual(identity.privateKey, key)) return;
    identity.set(key);
    cookieChecker.setPublicKey(identity.publicKey);
    // A peer with our own public key makes no sense; drop it.
    if (auto it = peersByKey.find(identity.publicKey); identity.present && it != peersByKey.end())
        removePeer(it->second);
    // Sessions of the old key send no more: the current one is expired, an
    // unconfirmed one is dropped, and the next packet starts a handshake at
    // once (the old key's last initiation does not hold it back).
    for (auto& p : peers) {
        // The current session is marked rather than dropped and the previous one is not touched,
        // so the indices of both stay registered.
        p->handshake.precompute(identity);
        clearHandshake(*p);
        if (p->current) p->current->expired = true;
        dropKeypair(p->next);
        p->lastSentInitiation.reset();
    }
}

Core::Core(CoreEvents& events, WallClock wallClock)
    : state_(std::make_unique<CoreState>(events, wallClock ? std::move(wallClock) : WallClock(&std::chrono::system_clock::now))) {}
// The destructor is defined here because the header only declares CoreState, and unique_ptr needs
// the complete type to delete it.
Core::~Core() = default;

namespace {

// The order matters: the private key comes first, so that the check for our own key and the setup
// of new peers use the new identity, and the old peers are cleared before the listed ones are
// added.
int applyChange(CoreState& s, const DeviceChange& change, TimePoint now, PacketSink& out) {
    if (change.privateKey) s.setPrivateKey(*change.privateKey);
    // Both values are stored before the single event, so a request that changes port and mark
    // causes one rebind with the final pair.
    if (change.listenPort || change.fwmark) {
        if (change.listenPort) s.listenPort = *change.listenPort;
        if (change.fwmark) s.fwmark = *change.fwmark;
        s.events.bindChanged(s.listenPort, s.fwmark);
    }
    if (change.replacePeers)
        while (!s.peers.empty()) s.removePeer(s.peers.back().get());
    for (const PeerChange& pc : change.peers) {
        if (s.identity.present && pc.publicKey == s.identity.publicKey) continue;  // ourselves: ignored
        // The lookup is repeated for each entry, so a key listed twice finds the peer that its
        // first entry created.
        auto it = s.peersByKey.find(pc.publicKey);
        Peer* peer = it == s.peersByKey.end() ? nullptr : it->second;
        if (pc.remove) {
            if (peer) s.removePeer(peer);
            continue;
        }
        if (!peer) {
            if (pc.updateOnly) continue;
            peer = s.addPeer(pc.publicKey);
        }
        if (pc.presharedKey) peer->handshake.presharedKey = *pc.presharedKey;
        if (pc.endpoint) peer->endpoint = *pc.endpoint;
        // Old prefixes go before the new ones are inserted; the other order would delete the new
        // ones too.
        if (pc.replaceAllowedIps) s.allowedIps.removePeer(peer);
        for (const IpPrefix& ip : pc.allowedIps) s.allowedIps.insert(ip, peer);
        if (pc.persistentKeepalive) {
            // This is worked out before the old interval is overwritten. Going from 0 to 25 sends
            // a keepalive at once, 25 to 30 only stores the value, and 25 to 0 clears the timer.
            // The send comes last, after the entry's endpoint and preshared key are in place.
            const bool turnedOn = peer->persistentKeepalive == 0 && *pc.persistentKeepalive != 0;
            peer->persistentKeepalive = *pc.persistentKeepalive;
            if (*pc.persistentKeepalive == 0) peer->timers.persistentKeepalive.reset();
            if (turnedOn) s.sendKeepalive(*peer, now, out);
        }
    }
    return 0;
}

}  // namespace

int Core::uapiSet(std::string_view body, TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    DeviceChange change;
    // Parsing finishes before anything is applied, so a body that is refused changes nothing.
    if (int err = parseUapiSet(body, change); err != 0) return err;
    // A crypto failure part-way leaves what was applied before it.
    const uint64_t failuresBefore = s.drops.cryptoFailure;
    // guarded swallows the exception and the result then stays 0, so the changed failure count is
    // the only sign that the request must answer EIO.
    int result = 0;
    s.guarded([&] { result = applyChange(s, change, now, out); });
    return s.drops.cryptoFailure != failuresBefore ? EIO : result;
}

SecretText Core::uapiGet() {
    CoreState& s = *state_;
    DeviceStatus st;
    if (s.identity.present) st.privateKey = s.identity.privateKey;
    st.listenPort = s.listenPort;
    st.fwmark = s.fwmark;
    for (const auto& p : s.peers) {
        PeerStatus ps;
        ps.publicKey = p->publicKey;
        ps.presharedKey = p->handshake.presharedKey;
        ps.endpoint = p->endpoint;
        if (p->lastHandshake) {
            // The time is split into whole seconds and the rest: 12.5 s after the epoch gives 12
            // and 500000000.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshake->time_since_epoch()).count();
            ps.lastHandshakeSec = ns / 1'000'000'000;
            ps.lastHandshakeNsec = ns % 1'000'000'000;
        }
        ps.txBytes = p->txBytes;
        ps.rxBytes = p->rxBytes;
        ps.persistentKeepalive = p->persistentKeepalive;
        s.allowedIps.forEach(p.get(), [&](const IpPrefix& ip) { ps.allowedIps.push_back(ip); });
        st.peers.push_back(std::move(ps));
    }
    return formatUapiGet(st);
}

// No bindChanged is raised here, so reporting the bound port does not ask for another rebind.
void Core::setBoundPort(uint16_t actualPort) { state_->listenPort = actualPort; }
void Core::setMtu(size_t mtu) { state_->mtu = mtu; }
void Core::setDataCipher(const DataCipherKind& kind) { state_->dataCipher = &kind; }

void Core::onUdpDatagrams(std::span<const Received> batch, TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    // Each datagram has its own guard, so one that makes the crypto library fail does not stop the
    // rest of the batch.
    for (const Received& r : batch) s.guarded([&] { s.onDatagram(r.bytes, *r.from, now, out); });
}

void Core::onUdpDatagram(std::span<uint8_t> datagram, const Endpoint& from, TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    s.guarded([&] { s.onDatagram(datagram, from, now, out); });
}

bool Core::isHandshakeMessage(std::span<const uint8_t> datagram) {
    // The size test comes first, so the four type bytes are known to exist when they are read.
    if (datagram.size() != init::kSize && datagram.size() != resp::kSize) return false;
    const uint32_t type = loadLe32(datagram.data());
    return (type == kInitiation && datagram.size() == init::kSize) ||
           (type == kResponse && datagram.size() == resp::kSize);
}

void Core::onHandshakeMessage(std::span<uint8_t> msg, const Endpoint& from, const HandshakeBacklog& backlog,
                              TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    // The backlog is noted before the message is handled, so the load state already reflects it,
    // even when the message turns out malformed.
    s.load.noteBacklog(backlog, now);
    if (!isHandshakeMessage(msg)) {
        ++s.drops.malformed;
        return;
    }
    s.guarded([&] { s.onHandshakeMessage(msg, from, now, out); });
}

void CoreState::onDatagram(std::span<uint8_t> datagram, const Endpoint& from, TimePoint now, PacketSink& out) {
    if (datagram.size() < 4) {
        ++drops.malformed;
        return;
    }
    // A handshake type with the wrong size is not caught here; it falls to the default case and is
    // counted as malformed.
    if (Core::isHandshakeMessage(datagram)) return onHandshakeMessage(datagram, from, now, out);
    switch (loadLe32(datagram.data())) {
    case kCookieReply:
        if (datagram.size() == cookie::kSize) return onCookieReply(datagram, now);
        break;
    case kTransport:
        if (datagram.size() >= data::kMinSize) return onTransport(datagram, from, now, out);
        break;
    default:
        break;
    }
    ++drops.malformed;
}

void Core::onTunPacket(std::span<const uint8_t> ipPacket, TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    std::span<const uint8_t> dest;
    // The high half of the first byte is the IP version, so 0x45 means IPv4. The destination is
    // bytes 16 to 19 of an IPv4 header or 24 to 39 of an IPv6 one, and the 20 and 40 byte minimums
    // keep both reads inside the packet.
    if (!ipPacket.empty() && ipPacket[0] >> 4 == 4 && ipPacket.size() >= 20) {
        dest = ipPacket.subspan(16, 4);
    } else if (!ipPacket.empty() && ipPacket[0] >> 4 == 6 && ipPacket.size() >= 40) {
        dest = ipPacket.subspan(24, 16);
    } else {
        ++s.drops.malformed;
        return;
    }
    Peer* peer = s.allowedIps.lookup(dest);
    if (!peer) {
        ++s.drops.noRoute;
        return;
    }
    s.guarded([&] {
        Keypair* kp = peer->current.get();
        // A packet is sent directly only when nothing is staged, since it would otherwise overtake
        // older packets. In the other cases it joins the queue and sendStaged decides what can go.
        if (kp && kp->canSend(now) && peer->staged.empty() && peer->endpoint) {
            s.sendData(*peer, *kp, ipPacket, now, out);
            return;
        }
        s.stage(*peer, ipPacket);
        s.sendStaged(*peer, now, out);
    });
}

void Core::onTimer(TimePoint now, PacketSink& out) {
    CoreState& s = *state_;
    // A timer may remove nothing but keys, so iterating the peers is safe.
    for (auto& p : s.peers)
        if (p->nextDeadline() <= now) s.guarded([&] { s.runTimers(*p, now, out); });
}

TimePoint Core::nextDeadline() const {
    // With no peers the maximum stays, which tells the caller that nothing is scheduled.
    TimePoint t = TimePoint::max();
    for (const auto& p : state_->peers) t = std::min(t, p->nextDeadline());
    return t;
}

bool Core::setSendCounterForTesting(const Key& peerPublicKey, uint64_t counter) {
    auto it = state_->peersByKey.find(peerPublicKey);
    if (it == state_->peersByKey.end() || !it->second->current) return false;
    it->second->current->sendCounter = counter;
    return true;
}

uint16_t Core::listenPort() const { return state_->listenPort; }
uint32_t Core::fwmark() const { return state_->fwmark; }
// The count also includes failures in timers and UAPI changes, because they run under the same
// guard.
uint64_t Core::cryptoFailures() const { return state_->drops.cryptoFailure; }

}  // namespace velmora::wg
