// MAC1/MAC2 and cookie replies, the protocol's defence against handshake
// floods. The checker is the device's receiving side; a generator per peer
// stamps outgoing handshake messages and keeps the cookie the peer sent.
#pragma once

#include <chrono>
#include <optional>

#include "wireguard/core/core.h"
#include "wireguard/core/crypto.h"

namespace velmora::wg {

// MAC1 sits 32 bytes before the end of a handshake message, MAC2 16.
inline size_t mac1Offset(size_t msgSize) { return msgSize - 2 * kMacSize; }
inline size_t mac2Offset(size_t msgSize) { return msgSize - kMacSize; }

class CookieChecker {
public:
    // Keys follow the device's public key (zero key: nothing validates).
    void setPublicKey(const Key& devicePublic);
    bool checkMac1(Bytes msg) const;
    bool checkMac2(Bytes msg, const Endpoint& from, TimePoint now);
    // A 64-byte cookie reply to `msg` (whose sender index is `receiverIndex`).
    void createReply(Bytes msg, uint32_t receiverIndex, const Endpoint& from, TimePoint now, MutBytes out);

private:
    void cookieFor(const Endpoint& from, TimePoint now, Mac& out);

    bool ready_ = false;
    SecretKey mac1Key_, cookieKey_;
    SecretKey secret_;  // rotated every two minutes
    std::optional<TimePoint> secretBorn_;
};

class CookieGenerator {
public:
    void setPeerKey(const Key& peerPublic);
    // Writes MAC1, and MAC2 when a fresh cookie is held, into a handshake message.
    void stamp(MutBytes msg, TimePoint now);
    // Takes the cookie from a 64-byte reply to the last message stamped.
    bool consumeReply(Bytes reply, TimePoint now);

private:
    SecretKey mac1Key_, cookieKey_;
    Mac lastMac1_{};
    bool lastMac1Valid_ = false;
    Secret<kMacSize> cookie_;
    std::optional<TimePoint> cookieBorn_;
};

}  // namespace velmora::wg
