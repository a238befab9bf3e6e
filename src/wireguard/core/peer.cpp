/*
 * Each session gets its two ciphers once, from its directional keys; the age and counter checks
 * then decide how long it may carry data.
 */
#include "wireguard/core/peer.h"

#include <algorithm>

#include "wireguard/core/messages.h"

namespace velmora::wg {

Keypair::Keypair(const SessionKeys& keys, TimePoint now, const DataCipherKind& cipher)
    : sendCipher(cipher.make(keys.send)),
      receiveCipher(cipher.make(keys.receive)),
      initiator(keys.initiator),
      created(now),
      localIndex(keys.localIndex),
      remoteIndex(keys.remoteIndex) {}

bool Keypair::canSend(TimePoint now) const {
    // An expired session stops sending at once, but canReceive ignores the flag, so packets
    // already under way still open until the session is too old.
    return !expired && sendCounter < kRejectAfterMessages && now - created < kRejectAfterTime;
}

bool Keypair::canReceive(TimePoint now) const { return now - created < kRejectAfterTime; }

TimePoint Peer::nextDeadline() const {
    TimePoint t = TimePoint::max();
    for (const auto& d : {timers.retransmitHandshake, timers.sendKeepalive, timers.newHandshake,
                          timers.zeroKeyMaterial, timers.persistentKeepalive})
        if (d) t = std::min(t, *d);
    return t;
}

}  // namespace velmora::wg
