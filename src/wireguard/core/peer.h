// A peer's protocol state: handshake, up to three sessions, counters and
// the timer deadlines named after the events that arm them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "wireguard/core/cookie.h"
#include "wireguard/core/core.h"
#include "wireguard/core/data_cipher.h"
#include "wireguard/core/noise.h"
#include "wireguard/core/replay_window.h"

namespace velmora::wg {

// One direction pair of transport keys (a "session").
struct Keypair {
    std::unique_ptr<DataCipher> sendCipher, receiveCipher;
    uint64_t sendCounter = 0;
    ReplayWindow replay;
    bool initiator = false;
    bool expired = false;  // no longer used for sending (private key changed)
    TimePoint created;
    uint32_t localIndex = 0, remoteIndex = 0;

    Keypair(const SessionKeys& keys, TimePoint now, const DataCipherKind& cipher);
    bool canSend(TimePoint now) const;
    bool canReceive(TimePoint now) const;
};

struct PeerTimers {
    std::optional<TimePoint> retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepalive;
    int handshakeAttempts = 0;
    bool needAnotherKeepalive = false;
    bool sentLastMinuteHandshake = false;
};

struct Peer {
    Key publicKey{};
    Handshake handshake;
    CookieGenerator cookies;
    std::optional<Endpoint> endpoint;
    uint16_t persistentKeepalive = 0;  // seconds, 0 = off
    std::unique_ptr<Keypair> current, previous, next;
    uint64_t rxBytes = 0, txBytes = 0;
    std::optional<WallTime> lastHandshake;  // when the last handshake completed, by the wall clock
    std::optional<TimePoint> lastSentInitiation;
    PeerTimers timers;
    // IP packets waiting for a session; bounded, oldest dropped first.
    static constexpr size_t kMaxStaged = 128;
    std::deque<std::vector<uint8_t>> staged;

    // The earliest armed deadline, or TimePoint::max().
    TimePoint nextDeadline() const;
};

}  // namespace velmora::wg
