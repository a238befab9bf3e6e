// The Noise_IKpsk2 handshake as the protocol profiles it: the initiation and
// response messages and the transport keys derived from them. MACs are the
// cookie module's job; indices and peers are the core's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "wireguard/core/crypto.h"
#include "wireguard/core/tai64n.h"

namespace velmora::wg {

using HandshakeClock = std::chrono::steady_clock;

// The device's own key pair.
struct StaticIdentity {
    SecretKey privateKey;
    Key publicKey{};
    bool present = false;
    void set(const SecretKey& priv);
    void clear();
};

// One peer's handshake state; secrets wipe themselves.
struct Handshake {
    enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };
    State state = State::Zeroed;
    Key remoteStatic{};
    SecretKey presharedKey;
    SecretKey precomputedStaticStatic;  // DH(own static, peer static); zero for a low-order peer key
    SecretKey hash, chainingKey, localEphemeral;
    Key remoteEphemeral{};
    uint32_t localIndex = 0, remoteIndex = 0;
    Tai64n latestTimestamp{};           // newest initiation timestamp accepted from the peer
    std::optional<HandshakeClock::time_point> lastInitiationConsumed;

    // Recomputes the static-static secret; false for a low-order key.
    bool precompute(const StaticIdentity& self);
    // Drops the in-flight handshake (keeps timestamp and flood bookkeeping).
    void reset();
};

// Transport keys derived from a completed handshake.
struct SessionKeys {
    SecretKey send, receive;
    bool initiator = false;
    uint32_t localIndex = 0, remoteIndex = 0;
};

// Hash and chaining key at the start of every handshake, fixed by the
// construction and identifier strings.
const Key& initialChainingKey();
const Key& initialHash();

// Fills msg[0..116) of a 148-byte initiation (MACs are added later).
bool createInitiation(const StaticIdentity& self, Handshake& hs, uint32_t localIndex, const Tai64n& now,
                      MutBytes msg);

// Opens an initiation. `findPeer` maps the decrypted static key to that peer's
// handshake (nullptr when unknown). Rejects replayed timestamps and
// initiations closer than the flood limit. On success the handshake is in
// state InitiationConsumed.
Handshake* consumeInitiation(const StaticIdentity& self, Bytes msg, HandshakeClock::time_point now,
                             const std::function<Handshake*(const Key&)>& findPeer);

// Fills msg[0..60) of a 92-byte response.
bool createResponse(Handshake& hs, uint32_t localIndex, MutBytes msg);

// Opens a response to the initiation `hs` sent.
bool consumeResponse(const StaticIdentity& self, Handshake& hs, Bytes msg);

// Derives transport keys after ResponseCreated or ResponseConsumed, then
// wipes the handshake's ephemeral state.
bool deriveSessionKeys(Handshake& hs, SessionKeys& out);

}  // namespace velmora::wg
