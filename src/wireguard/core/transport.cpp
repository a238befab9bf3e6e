// Data messages: encrypting IP packets for a peer, and opening received ones
// in place, with the replay window, roaming and the source-address check.
#include <algorithm>
#include <cstring>

#include "wireguard/core/core_state.h"
#include "wireguard/core/messages.h"

namespace velmora::wg {

namespace {

// The source address of an IPv4/IPv6 packet and its length by its own header,
// or an empty span when the header is malformed or longer than the data.
std::span<const uint8_t> innerSource(std::span<const uint8_t> pkt, size_t& length) {
    if (pkt.empty()) return {};
    const int version = pkt[0] >> 4;
    if (version == 4 && pkt.size() >= 20) {
        length = size_t(pkt[2]) << 8 | pkt[3];
        if (length < 20 || length > pkt.size()) return {};
        return pkt.subspan(12, 4);
    }
    if (version == 6 && pkt.size() >= 40) {
        length = (size_t(pkt[4]) << 8 | pkt[5]) + 40;
        if (length > pkt.size()) return {};
        return pkt.subspan(8, 16);
    }
    return {};
}

// The plaintext length of a data message: a multiple of 16 that hides the
// exact packet size, but never past the MTU (a padded full-size packet would
// exceed the outer path and be fragmented). Packets already longer than the
// MTU are not padded.
size_t paddedLength(size_t packet, size_t mtu) {
    const size_t rounded = (packet + data::kPadding - 1) / data::kPadding * data::kPadding;
    return mtu == 0 ? rounded : std::min(rounded, std::max(packet, mtu));
}

}  // namespace

void CoreState::sendDatagram(Peer& peer, std::span<const uint8_t> datagram, PacketSink& out) {
    if (!peer.endpoint) return;
    peer.txBytes += datagram.size();
    out.sendUdp(datagram, *peer.endpoint);
}

void CoreState::sendData(Peer& peer, Keypair& kp, std::span<const uint8_t> packet, TimePoint now, PacketSink& sink) {
    const size_t padded = paddedLength(packet.size(), mtu);
    const size_t total = data::kHeader + padded + kTagSize;
    // Sealed straight into the sink's space where it offers some: the
    // datagram is then never copied on its way out.
    std::span<uint8_t> room = sink.datagramSpace(total);
    if (room.size() < total) {
        if (sendBuffer.size() < total) sendBuffer.resize(total);
        room = sendBuffer;
    }
    uint8_t* out = room.data();
    const uint64_t counter = kp.sendCounter++;
    storeLe32(out, kTransport);
    storeLe32(out + data::kReceiver, kp.remoteIndex);
    storeLe64(out + data::kCounter, counter);
    MutBytes body(out + data::kHeader, padded + kTagSize);
    Bytes plain = packet;
    if (padded != packet.size()) {
        if (!packet.empty()) std::memcpy(body.data(), packet.data(), packet.size());
        std::memset(body.data() + packet.size(), 0, padded - packet.size());
        plain = body.first(padded);
    }
    if (!kp.sendCipher->seal(counter, plain, body)) return;
    sendDatagram(peer, {out, total}, sink);
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketSent(peer);
    if (!packet.empty()) timersDataSent(peer, now);
    // Only the initiator rekeys on age, so both ends do not start at once.
    if (kp.sendCounter >= kRekeyAfterMessages || (kp.initiator && now - kp.created >= kRekeyAfterTime))
        sendInitiation(peer, now, false, sink);
}

void CoreState::stage(Peer& peer, std::span<const uint8_t> packet) {
    if (peer.staged.size() >= Peer::kMaxStaged) peer.staged.pop_front();
    peer.staged.emplace_back(packet.begin(), packet.end());
}

void CoreState::sendStaged(Peer& peer, TimePoint now, PacketSink& out) {
    if (peer.staged.empty()) return;
    Keypair* kp = peer.current.get();
    if (!kp || !kp->canSend(now)) {
        sendInitiation(peer, now, false, out);
        return;
    }
    auto packets = std::move(peer.staged);
    peer.staged.clear();
    for (const auto& p : packets) sendData(peer, *kp, p, now, out);
}

void CoreState::sendKeepalive(Peer& peer, TimePoint now, PacketSink& out) {
    Keypair* kp = peer.current.get();
    if (kp && kp->canSend(now) && peer.staged.empty()) {
        sendData(peer, *kp, {}, now, out);
        return;
    }
    if (peer.staged.empty()) stage(peer, {});
    sendStaged(peer, now, out);
}

void CoreState::onTransport(std::span<uint8_t> msg, const Endpoint& from, TimePoint now, PacketSink& out) {
    auto it = indices.find(loadLe32(msg.data() + data::kReceiver));
    if (it == indices.end() || it->second.keypair == nullptr) {
        ++drops.unknownIndex;
        return;
    }
    Peer& peer = *it->second.peer;
    Keypair& kp = *it->second.keypair;
    const uint64_t counter = loadLe64(msg.data() + data::kCounter);
    if (!kp.canReceive(now) || counter >= kRejectAfterMessages) {
        ++drops.replay;
        return;
    }
    MutBytes body = msg.subspan(data::kHeader);
    if (!kp.receiveCipher->open(counter, body, body)) {
        ++drops.decrypt;
        return;
    }
    if (!kp.replay.accept(counter, kRejectAfterMessages)) {
        ++drops.replay;
        return;
    }
    if (&kp == peer.next.get()) {  // the initiator confirmed the new session
        dropKeypair(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        timersHandshakeComplete(peer);
        sendStaged(peer, now, out);
    }
    // Past 165 s the initiator renews on receive too, before the session dies.
    Keypair* cur = peer.current.get();
    if (cur && cur->initiator && !peer.timers.sentLastMinuteHandshake &&
        now - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer.timers.sentLastMinuteHandshake = true;
        sendInitiation(peer, now, false, out);
    }
    peer.endpoint = from;  // roaming: follow the latest authenticated source
    peer.rxBytes += msg.size();
    timersAnyAuthenticatedPacketTraversal(peer, now);
    timersAnyAuthenticatedPacketReceived(peer);

    std::span<const uint8_t> plain(body.data(), body.size() - kTagSize);
    if (plain.empty()) return;  // keepalive
    timersDataReceived(peer, now);
    size_t length = 0;
    auto source = innerSource(plain, length);
    if (source.empty()) {
        ++drops.malformed;
        return;
    }
    if (allowedIps.lookup(source) != &peer) {
        ++drops.sourceNotAllowed;
        return;
    }
    out.writeTun(plain.first(length));
}

}  // namespace velmora::wg
