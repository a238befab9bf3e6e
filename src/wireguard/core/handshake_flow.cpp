// Handshake and cookie messages: sending initiations, answering them,
// completing sessions, and the MAC/cookie gate in front of all of it.
#include <array>

#include "wireguard/core/core_state.h"
#include "wireguard/core/messages.h"

namespace velmora::wg {

void CoreState::sendInitiation(Peer& peer, TimePoint now, bool isRetry, PacketSink& out) {
    // The count restarts even when the interval check below then returns, so a fresh request gives
    // a running retry series its full number of attempts again.
    if (!isRetry) peer.timers.handshakeAttempts = 0;
    if (peer.lastSentInitiation && now - *peer.lastSentInitiation < kRekeyTimeout) return;
    if (!identity.present || peer.handshake.precomputedStaticStatic.isZero()) return;  // low-order key: send nothing
    if (!peer.endpoint) {
        log(LogLevel::Verbose, peerName(peer) + " has no endpoint; handshake not sent");
        return;
    }
    clearHandshake(peer);
    uint32_t index = newIndex(&peer, nullptr);
    std::array<uint8_t, init::kSize> msg{};
    // The index is written into the message, so it is taken first and must be given back when
    // createInitiation refuses.
    if (!withIndex(index, [&] { return createInitiation(identity, peer.handshake, index, nextTimestamp(), msg); })) {
        dropIndex(index);
        return;
    }
    peer.lastSentInitiation = now;
    // The MACs cover the finished message, and createInitiation zeroes their fields, so stamping
    // comes after it and before sending.
    peer.cookies.stamp(msg, now);
    log(LogLevel::Verbose, "Sending handshake initiation to " + peerName(peer));
    sendDatagram(peer, msg, out);
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketSent(peer);
    timersHandshakeInitiated(peer, now);
}

// MAC1 always; under load MAC2 (else a cookie reply) and the per-source limit.
void CoreState::onHandshakeMessage(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out) {
    if (!cookieChecker.checkMac1(msg)) {
        ++drops.mac;
        return;
    }
    if (load.underLoad(now)) {
        if (!cookieChecker.checkMac2(msg, from, now)) {
            std::array<uint8_t, cookie::kSize> reply{};
            // Offset 4 holds the sender index in initiations and responses alike, so the reply
            // names the right handshake at the other end.
            cookieChecker.createReply(msg, loadLe32(msg.data() + 4), from, now, reply);
            out.sendUdp(reply, from);
            ++drops.cookieSent;
            return;
        }
        // Comes after MAC2, so the limit is counted against sources that have used a cookie sent
        // to their address.
        if (!rateLimiter.allow(from, now)) {
            ++drops.rateLimited;
            return;
        }
    }
    // Only the length tells the two apart. onResponse reads the receiver index before
    // consumeResponse checks for 92 bytes, so callers must pass one of the two sizes.
    if (msg.size() == init::kSize) {
        onInitiation(msg, from, now, out);
    } else {
        onResponse(msg, from, now, out);
    }
}

void CoreState::onInitiation(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out) {
    Handshake* hs = consumeInitiation(identity, msg, now, [&](const Key& key) -> Handshake* {
        auto it = peersByKey.find(key);
        return it == peersByKey.end() ? nullptr : &it->second->handshake;
    });
    if (!hs) {
        ++drops.handshake;
        return;
    }
    Peer& peer = *peersByKey.at(hs->remoteStatic);
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketReceived(peer);
    // The endpoint follows the peer to a new address once consumeInitiation has authenticated the
    // message, not before.
    peer.endpoint = from;
    peer.rxBytes += msg.size();
    log(LogLevel::Verbose, "Received handshake initiation from " + peerName(peer));

    // The old in-flight handshake (if ours) is superseded by the peer's.
    if (hs->localIndex != 0) dropIndex(hs->localIndex);
    uint32_t index = newIndex(&peer, nullptr);
    std::array<uint8_t, resp::kSize> reply{};
    SessionKeys keys;
    // deriveSessionKeys resets the handshake, so from then on the index belongs to the session. If
    // createResponse fails midway the chaining key may be half mixed, hence the reset below.
    if (!withIndex(index, [&] { return createResponse(*hs, index, reply) && deriveSessionKeys(*hs, keys); })) {
        dropIndex(index);
        hs->reset();
        return;
    }
    installSession(peer, keys, now);
    peer.cookies.stamp(reply, now);
    log(LogLevel::Verbose, "Sending handshake response to " + peerName(peer));
    sendDatagram(peer, reply, out);
    timersSessionDerived(peer, now);
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketSent(peer);
}

void CoreState::onResponse(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out) {
    auto it = indices.find(loadLe32(msg.data() + resp::kReceiver));
    // An entry with a keypair is an established session, so a second copy of an accepted response
    // ends here.
    if (it == indices.end() || it->second.keypair != nullptr) {
        ++drops.unknownIndex;
        return;
    }
    Peer& peer = *it->second.peer;
    SessionKeys keys;
    // consumeResponse leaves the handshake untouched when it fails, so a bad response does not
    // stop the genuine one from completing it later.
    if (!consumeResponse(identity, peer.handshake, msg) || !deriveSessionKeys(peer.handshake, keys)) {
        ++drops.handshake;
        return;
    }
    log(LogLevel::Verbose, "Received handshake response from " + peerName(peer));
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketReceived(peer);
    peer.endpoint = from;
    peer.rxBytes += msg.size();
    installSession(peer, keys, now);
    timersSessionDerived(peer, now);
    timersHandshakeComplete(peer);
    // Key confirmation: the responder may only send once it hears from us.
    if (peer.staged.empty()) {
        sendKeepalive(peer, now, out);
    } else {
        sendStaged(peer, now, out);
    }
}

void CoreState::onCookieReply(std::span<uint8_t> msg, TimePoint now) {
    auto it = indices.find(loadLe32(msg.data() + cookie::kReceiver));
    // An entry with a keypair is accepted here, unlike in onResponse: a responder installs its
    // session before its response goes out, so a cookie reply to that response names such an
    // index.
    if (it == indices.end()) {
        ++drops.unknownIndex;
        return;
    }
    Peer& peer = *it->second.peer;
    if (!peer.cookies.consumeReply(msg, now)) {
        ++drops.mac;
        return;
    }
    log(LogLevel::Verbose, "Received cookie reply from " + peerName(peer));
}

// Initiator sessions are usable at once; a responder's waits in `next` until
// the initiator's first data message confirms it.
void CoreState::installSession(Peer& peer, const SessionKeys& keys, TimePoint now) {
    std::unique_ptr<Keypair> kp;
    try {
        kp = std::make_unique<Keypair>(keys, now, *dataCipher);
    } catch (...) {
        // The handshake gave up this index already: without the keypair
        // nothing would ever drop it, and it would outlive its peer.
        dropIndex(keys.localIndex);
        throw;
    }
    indices[kp->localIndex] = IndexEntry{&peer, kp.get()};
    if (keys.initiator) {
        // With previous A, current B and unconfirmed next C, a new session D gives previous C and
        // current D, and A and B are dropped. Without C, B becomes previous.
        dropKeypair(peer.previous);
        if (peer.next) {
            peer.previous = std::move(peer.next);
            dropKeypair(peer.current);
        } else {
            peer.previous = std::move(peer.current);
        }
        peer.current = std::move(kp);
    } else {
        // The current session stays in place until the new one is confirmed; an older session
        // still waiting in `next` is replaced.
        dropKeypair(peer.next);
        dropKeypair(peer.previous);
        peer.next = std::move(kp);
    }
}

}  // namespace velmora::wg
