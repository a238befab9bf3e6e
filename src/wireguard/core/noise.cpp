/*
 * Runs both sides of the handshake as a fixed sequence of mixing steps. The initiator calls
 * createInitiation, consumeResponse and deriveSessionKeys; the responder calls consumeInitiation,
 * createResponse and deriveSessionKeys, and the handshake's state holds each side to that order.
 * Public keys, DH results and ciphertexts are folded into a chaining key and a running hash, and
 * both ends must fold the same values in the same order or the next aeadOpen fails.
 * Handshake::precompute has to succeed first, since both initiation functions refuse a zero
 * static-static secret.
 */
#include "wireguard/core/noise.h"

#include <cstring>
#include <string_view>

#include "wireguard/core/messages.h"

namespace velmora::wg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// h = HASH(h || data)
void mixHash(SecretKey& h, Bytes data) {
    SecretKey out;
    blake2s({h, data}, out);
    h = out;
}

// Ci = KDF1(Ci, data)
void mixKey(SecretKey& ck, Bytes data) {
    SecretKey out;
    kdf(ck, data, out);
    ck = out;
}

// (ck, k) = KDF2(ck, dh)
void mixKeyWithKey(SecretKey& ck, Bytes input, SecretKey& key) {
    SecretKey next;
    kdf(ck, input, next, key);
    ck = next;
}

struct Start {
    SecretKey ck, h;
};

// The handshake's first chaining key and hash, mixed with the responder's static key.
Start startFor(const Key& responderStatic) {
    // The initiator passes the peer's static key and the responder its own public key. If these
    // differ, the hashes differ and the first sealed field does not open.
    Start s;
    std::memcpy(s.ck.data(), initialChainingKey().data(), kKeySize);
    std::memcpy(s.h.data(), initialHash().data(), kKeySize);
    mixHash(s.h, responderStatic);
    return s;
}

}  // namespace

void StaticIdentity::set(const SecretKey& priv) {
    privateKey = priv;
    publicKeyOf(privateKey, publicKey);
    // A private key of zeros stands for no identity, so the public key just computed from it is
    // cleared again.
    present = !privateKey.isZero();
    if (!present) publicKey.fill(0);
}

void StaticIdentity::clear() {
    privateKey.wipe();
    publicKey.fill(0);
    present = false;
}

// Must run again whenever the device's private key or remoteStatic changes, because the cached
// secret depends on both. On failure it is left zero, which blocks handshakes with this peer.
bool Handshake::precompute(const StaticIdentity& self) {
    if (!self.present) {
        precomputedStaticStatic.wipe();
        return false;
    }
    return dh(self.privateKey, remoteStatic, precomputedStaticStatic);
}

// The peer's static key, preshared key and precomputed secret also stay, so a new handshake can
// start without setting the peer up again.
void Handshake::reset() {
    state = State::Zeroed;
    hash.wipe();
    chainingKey.wipe();
    localEphemeral.wipe();
    remoteEphemeral.fill(0);
    localIndex = remoteIndex = 0;
}

const Key& initialChainingKey() {
    static const Key ck = [] {
        Key k{};
        blake2s({text(kConstruction)}, k);
        return k;
    }();
    return ck;
}

const Key& initialHash() {
    static const Key h = [] {
        Key k{};
        blake2s({initialChainingKey(), text(kIdentifier)}, k);
        return k;
    }();
    return h;
}

bool createInitiation(const StaticIdentity& self, Handshake& hs, uint32_t localIndex, const Tai64n& now,
                      MutBytes msg) {
    if (!self.present || hs.precomputedStaticStatic.isZero() || msg.size() != init::kSize) return false;
    Start s = startFor(hs.remoteStatic);
    SecretKey eph, shared, key;
    generatePrivateKey(eph);
    Key ephPub;
    publicKeyOf(eph, ephPub);

    std::memset(msg.data(), 0, msg.size());
    storeLe32(msg.data(), kInitiation);
    storeLe32(msg.data() + init::kSender, localIndex);
    std::memcpy(msg.data() + init::kEphemeral, ephPub.data(), kKeySize);
    mixKey(s.ck, ephPub);
    mixHash(s.h, ephPub);

    if (!dh(eph, hs.remoteStatic, shared)) return false;
    mixKeyWithKey(s.ck, shared, key);
    // 32 + 16 = 48 bytes from offset 40 end at 88, where the sealed timestamp starts. Each derived
    // key seals one field, so counter 0 is not reused under it.
    MutBytes sealedStatic = msg.subspan(init::kStatic, kKeySize + kTagSize);
    if (!aeadSeal(key, 0, self.publicKey, s.h, sealedStatic)) return false;
    mixHash(s.h, sealedStatic);

    // Mixing in the static-static secret makes the timestamp's tag prove that the sender holds the
    // private half of the static key it sent.
    mixKeyWithKey(s.ck, hs.precomputedStaticStatic, key);
    MutBytes sealedTime = msg.subspan(init::kTimestamp, now.size() + kTagSize);
    if (!aeadSeal(key, 0, now, s.h, sealedTime)) return false;
    mixHash(s.h, sealedTime);

    hs.hash = s.h;
    hs.chainingKey = s.ck;
    hs.localEphemeral = eph;
    hs.localIndex = localIndex;
    hs.state = Handshake::State::InitiationCreated;
    return true;
}

Handshake* consumeInitiation(const StaticIdentity& self, Bytes msg, HandshakeClock::time_point now,
                             const std::function<Handshake*(const Key&)>& findPeer) {
    if (!self.present || msg.size() != init::kSize) return nullptr;
    Start s = startFor(self.publicKey);
    Key remoteEph;
    std::memcpy(remoteEph.data(), msg.data() + init::kEphemeral, kKeySize);
    mixKey(s.ck, remoteEph);
    mixHash(s.h, remoteEph);

    SecretKey shared, key;
    if (!dh(self.privateKey, remoteEph, shared)) return nullptr;
    mixKeyWithKey(s.ck, shared, key);
    Bytes sealedStatic = msg.subspan(init::kStatic, kKeySize + kTagSize);
    Key remoteStatic;
    if (!aeadOpen(key, 0, sealedStatic, s.h, remoteStatic)) return nullptr;
    mixHash(s.h, sealedStatic);

    // The static key is decrypted but not yet proven, since anyone can seal a public key. The
    // handshake is therefore only read until the timestamp has opened.
    Handshake* hs = findPeer(remoteStatic);
    if (!hs || hs->precomputedStaticStatic.isZero()) return nullptr;
    mixKeyWithKey(s.ck, hs->precomputedStaticStatic, key);
    Bytes sealedTime = msg.subspan(init::kTimestamp, sizeof(Tai64n) + kTagSize);
    Tai64n stamp;
    if (!aeadOpen(key, 0, sealedTime, s.h, stamp)) return nullptr;
    mixHash(s.h, sealedTime);

    if (!tai64nAfter(stamp, hs->latestTimestamp)) return nullptr;  // replayed
    // A refused initiation does not move lastInitiationConsumed: after one accepted at 0 ms,
    // another at 15 ms is refused and one at 25 ms passes.
    if (hs->lastInitiationConsumed && now - *hs->lastInitiationConsumed < kHandshakeInitiationRate)
        return nullptr;  // flood

    hs->hash = s.h;
    hs->chainingKey = s.ck;
    // This gives up an initiation of our own that was still in flight. localIndex is left alone so
    // that onInitiation can release the old index.
    hs->localEphemeral.wipe();
    hs->remoteEphemeral = remoteEph;
    hs->remoteIndex = loadLe32(msg.data() + init::kSender);
    hs->latestTimestamp = stamp;
    hs->lastInitiationConsumed = now;
    hs->state = Handshake::State::InitiationConsumed;
    return hs;
}

bool createResponse(Handshake& hs, uint32_t localIndex, MutBytes msg) {
    if (hs.state != Handshake::State::InitiationConsumed || msg.size() != resp::kSize) return false;
    SecretKey eph, shared, tau, key;
    generatePrivateKey(eph);
    Key ephPub;
    publicKeyOf(eph, ephPub);

    std::memset(msg.data(), 0, msg.size());
    storeLe32(msg.data(), kResponse);
    storeLe32(msg.data() + resp::kSender, localIndex);
    storeLe32(msg.data() + resp::kReceiver, hs.remoteIndex);
    std::memcpy(msg.data() + resp::kEphemeral, ephPub.data(), kKeySize);
    // Unlike the other message functions, this one mixes straight into the handshake, so after a
    // failure below the caller must reset it.
    mixKey(hs.chainingKey, ephPub);
    mixHash(hs.hash, ephPub);

    if (!dh(eph, hs.remoteEphemeral, shared)) return false;
    mixKey(hs.chainingKey, shared);
    if (!dh(eph, hs.remoteStatic, shared)) return false;
    mixKey(hs.chainingKey, shared);

    SecretKey next;
    // One step yields the next chaining key, a value for the hash and the sealing key, so both
    // ends need the same preshared key for the empty field to open.
    kdf(hs.chainingKey, hs.presharedKey, next, tau, key);
    hs.chainingKey = next;
    mixHash(hs.hash, tau);
    MutBytes sealedEmpty = msg.subspan(resp::kEmpty, kTagSize);
    if (!aeadSeal(key, 0, {}, hs.hash, sealedEmpty)) return false;
    mixHash(hs.hash, sealedEmpty);

    hs.localEphemeral = eph;
    hs.localIndex = localIndex;
    hs.state = Handshake::State::ResponseCreated;
    return true;
}

bool consumeResponse(const StaticIdentity& self, Handshake& hs, Bytes msg) {
    if (hs.state != Handshake::State::InitiationCreated || msg.size() != resp::kSize || !self.present) return false;
    SecretKey h = hs.hash, ck = hs.chainingKey, shared, tau, key;
    Key remoteEph;
    std::memcpy(remoteEph.data(), msg.data() + resp::kEphemeral, kKeySize);
    mixKey(ck, remoteEph);
    mixHash(h, remoteEph);

    if (!dh(hs.localEphemeral, remoteEph, shared)) return false;
    mixKey(ck, shared);
    // Mirrors createResponse's second DH: there the responder's ephemeral meets our static public
    // key, here our static private key meets its ephemeral. Both give the same secret.
    if (!dh(self.privateKey, remoteEph, shared)) return false;
    mixKey(ck, shared);

    SecretKey next;
    kdf(ck, hs.presharedKey, next, tau, key);
    ck = next;
    mixHash(h, tau);
    Bytes sealedEmpty = msg.subspan(resp::kEmpty, kTagSize);
    // The plaintext is empty, so only the tag is checked and nothing is written; the one-byte
    // array just supplies a valid pointer for a zero-length span.
    uint8_t none[1];
    if (!aeadOpen(key, 0, sealedEmpty, h, MutBytes(none, 0))) return false;
    mixHash(h, sealedEmpty);

    hs.hash = h;
    hs.chainingKey = ck;
    hs.remoteEphemeral = remoteEph;
    hs.remoteIndex = loadLe32(msg.data() + resp::kSender);
    hs.state = Handshake::State::ResponseConsumed;
    return true;
}

bool deriveSessionKeys(Handshake& hs, SessionKeys& out) {
    const bool initiator = hs.state == Handshake::State::ResponseConsumed;
    if (!initiator && hs.state != Handshake::State::ResponseCreated) return false;
    SecretKey first, second;
    // The first key protects traffic from initiator to responder and the second the reverse, so
    // the two ends assign them crosswise and one side's send key is the other's receive key.
    kdf(hs.chainingKey, {}, first, second);
    out.send = initiator ? first : second;
    out.receive = initiator ? second : first;
    out.initiator = initiator;
    out.localIndex = hs.localIndex;
    out.remoteIndex = hs.remoteIndex;
    // Comes after the indices are copied, because it zeroes them. It also returns the state to
    // Zeroed, so the same handshake cannot yield keys twice.
    hs.reset();
    return true;
}

}  // namespace velmora::wg
