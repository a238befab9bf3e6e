// The protocol timers as hooks named after the events that arm them, and
// what each does when it expires.
#include "wireguard/core/core_state.h"
#include "wireguard/core/messages.h"

namespace velmora::wg {

namespace {

std::chrono::milliseconds jitter() {
    // The + 1 makes kMaxJitter itself a possible result.
    return std::chrono::milliseconds(randomU32() % (kMaxJitter.count() + 1));
}

bool due(const std::optional<TimePoint>& t, TimePoint now) { return t && *t <= now; }

}  // namespace

void CoreState::timersDataSent(Peer& p, TimePoint now) {
    // An armed deadline is left alone, so it counts from the first packet sent without an answer;
    // later sends must not push it back.
    if (!p.timers.newHandshake) p.timers.newHandshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

void CoreState::timersDataReceived(Peer& p, TimePoint now) {
    if (!p.timers.sendKeepalive) {
        p.timers.sendKeepalive = now + kKeepaliveTimeout;
    } else {
        // Data that arrives while a keepalive is pending only sets this flag, and runTimers then
        // schedules one more after sending the first.
        p.timers.needAnotherKeepalive = true;
    }
}

// Whatever was just sent already tells the other side we are alive, so the pending keepalive is no
// longer needed.
void CoreState::timersAnyAuthenticatedPacketSent(Peer& p) { p.timers.sendKeepalive.reset(); }

void CoreState::timersAnyAuthenticatedPacketReceived(Peer& p) { p.timers.newHandshake.reset(); }

void CoreState::timersAnyAuthenticatedPacketTraversal(Peer& p, TimePoint now) {
    // Traffic in either direction moves the deadline, so this keepalive fires only after a full
    // quiet interval.
    if (p.persistentKeepalive > 0) p.timers.persistentKeepalive = now + std::chrono::seconds(p.persistentKeepalive);
}

void CoreState::timersHandshakeInitiated(Peer& p, TimePoint now) {
    p.timers.sendKeepalive.reset();
    p.timers.retransmitHandshake = now + kRekeyTimeout + jitter();
}

// A responder's handshake completes when the initiator's first data arrives.
void CoreState::timersHandshakeComplete(Peer& p) {
    p.lastHandshake = wallClock();
    p.timers.retransmitHandshake.reset();
    // The next handshake starts with its full number of retries.
    p.timers.handshakeAttempts = 0;
    p.timers.sentLastMinuteHandshake = false;
}

// Each new session pushes the wipe back, so it fires only when no session has followed for three
// session lifetimes.
void CoreState::timersSessionDerived(Peer& p, TimePoint now) { p.timers.zeroKeyMaterial = now + 3 * kRejectAfterTime; }

void CoreState::runTimers(Peer& p, TimePoint now, PacketSink& out) {
    PeerTimers& t = p.timers;
    if (due(t.retransmitHandshake, now)) {
        // Every deadline here is cleared before its action, because the action may arm it again
        // and a later reset would lose that.
        t.retransmitHandshake.reset();
        // Counting from zero, kMaxTimerHandshakes + 1 retries follow the first initiation, hence
        // the + 2 in the message.
        if (t.handshakeAttempts > kMaxTimerHandshakes) {
            log(LogLevel::Verbose, "Handshake for " + peerName(p) + " did not complete after " +
                                       std::to_string(kMaxTimerHandshakes + 2) + " attempts, giving up");
            // Without a usable session, a keepalive due below would stage an empty packet and
            // start the handshake over.
            t.sendKeepalive.reset();
            p.staged.clear();
            // A wipe already scheduled keeps its earlier time.
            if (!t.zeroKeyMaterial) t.zeroKeyMaterial = now + 3 * kRejectAfterTime;
        } else {
            ++t.handshakeAttempts;
            log(LogLevel::Verbose, "Handshake for " + peerName(p) + " did not complete after " +
                                       std::to_string(kRekeyTimeout.count()) + " seconds, retrying (try " +
                                       std::to_string(t.handshakeAttempts + 1) + ")");
            sendInitiation(p, now, true, out);
        }
    }
    if (due(t.sendKeepalive, now)) {
        t.sendKeepalive.reset();
        sendKeepalive(p, now, out);
        if (t.needAnotherKeepalive) {
            t.needAnotherKeepalive = false;
            // This must follow the send, since sending a packet clears sendKeepalive.
            t.sendKeepalive = now + kKeepaliveTimeout;
        }
    }
    if (due(t.newHandshake, now)) {
        t.newHandshake.reset();
        log(LogLevel::Verbose, "Retrying handshake with " + peerName(p) + " because we stopped hearing back after " +
                                   std::to_string((kKeepaliveTimeout + kRekeyTimeout).count()) + " seconds");
        sendInitiation(p, now, false, out);
    }
    if (due(t.zeroKeyMaterial, now)) {
        t.zeroKeyMaterial.reset();
        log(LogLevel::Verbose, "Removing all keys for " + peerName(p) + ", since we haven't received a new one in " +
                                   std::to_string((3 * kRejectAfterTime).count()) + " seconds");
        dropKeypair(p.previous);
        dropKeypair(p.current);
        dropKeypair(p.next);
        clearHandshake(p);
    }
    if (due(t.persistentKeepalive, now)) {
        t.persistentKeepalive.reset();
        // The interval may have been set to 0 after the deadline was armed. When a packet does go
        // out, sendData arms the next one.
        if (p.persistentKeepalive > 0) sendKeepalive(p, now, out);
    }
}

}  // namespace velmora::wg
