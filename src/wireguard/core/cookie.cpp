/*
 * Computes and checks the two MACs at the end of WireGuard handshake messages and exchanges the
 * cookies behind the second one. CookieChecker is the receiving side: it verifies MACs and issues
 * cookies derived from the sender's address, keeping no record per sender. CookieGenerator is the
 * sending side: stamp must run before consumeReply, since a reply is bound to the mac1 of the last
 * stamped message. A cookie it accepts goes into the mac2 of later messages until it is too old.
 */
#include "wireguard/core/cookie.h"

#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "wireguard/core/messages.h"

namespace velmora::wg {

namespace {

constexpr std::string_view kMac1Label = "mac1----";
constexpr std::string_view kCookieLabel = "cookie--";

// The label separates the uses: one public key yields different keys for mac1 and for sealing
// cookies.
void labelledKey(std::string_view label, const Key& pub, SecretKey& out) {
    blake2s({Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), pub}, out);
}

// The source address and port as the cookie binds them.
size_t addressBytes(const Endpoint& e, uint8_t out[18]) {
    // The port is part of the binding, so a sender that changes its port needs a new cookie.
    // Families other than AF_INET are read as IPv6.
    if (e.addr.ss_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&e.addr);
        std::memcpy(out, &sa->sin_addr, 4);
        std::memcpy(out + 4, &sa->sin_port, 2);
        return 6;
    }
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&e.addr);
    std::memcpy(out, &sa->sin6_addr, 16);
    std::memcpy(out + 16, &sa->sin6_port, 2);
    return 18;
}

}  // namespace

void CookieChecker::setPublicKey(const Key& devicePublic) {
    // With an all-zero key both checks refuse every message.
    ready_ = !isAllZero(devicePublic);
    labelledKey(kMac1Label, devicePublic, mac1Key_);
    labelledKey(kCookieLabel, devicePublic, cookieKey_);
}

bool CookieChecker::checkMac1(Bytes msg) const {
    // The message must have room for both MACs before offsets are taken from its end.
    if (!ready_ || msg.size() < 2 * kMacSize) return false;
    Mac mac;
    size_t off = mac1Offset(msg.size());
    mac16(mac1Key_, msg.first(off), mac);
    return constantTimeEqual(mac, msg.subspan(off, kMacSize));
}

void CookieChecker::cookieFor(const Endpoint& from, TimePoint now, Mac& out) {
    // The cookie depends only on this secret and the address, so it can be recomputed at each
    // check. Renewing the secret makes all cookies issued before fail.
    if (!secretBorn_ || now - *secretBorn_ >= kCookieRefreshTime) {
        randomBytes(secret_);
        secretBorn_ = now;
    }
    uint8_t addr[18];
    size_t n = addressBytes(from, addr);
    mac16(secret_, Bytes(addr, n), out);
}

bool CookieChecker::checkMac2(Bytes msg, const Endpoint& from, TimePoint now) {
    if (!ready_ || msg.size() < 2 * kMacSize) return false;
    Mac cookie, mac;
    cookieFor(from, now, cookie);
    size_t off = mac2Offset(msg.size());
    // mac2 covers everything before it, mac1 included.
    mac16(cookie, msg.first(off), mac);
    return constantTimeEqual(mac, msg.subspan(off, kMacSize));
}

void CookieChecker::createReply(Bytes msg, uint32_t receiverIndex, const Endpoint& from, TimePoint now,
                                MutBytes out) {
    Mac cookie;
    cookieFor(from, now, cookie);
    // The local `cookie` does not hide the namespace here: before "::" only namespaces, types and
    // templates are considered.
    std::memset(out.data(), 0, cookie::kSize);
    storeLe32(out.data(), kCookieReply);
    storeLe32(out.data() + cookie::kReceiver, receiverIndex);
    MutBytes nonce = out.subspan(cookie::kNonce, kXNonceSize);
    randomBytes(nonce);
    // The message's mac1 is the additional data, so the reply opens only for the sender of that
    // message. The message must be long enough for both MACs, as checkMac1 requires.
    xaeadSeal(cookieKey_, nonce, cookie, msg.subspan(mac1Offset(msg.size()), kMacSize),
              out.subspan(cookie::kCookie, kMacSize + kTagSize));
    secureWipe(cookie.data(), cookie.size());
}

void CookieGenerator::setPeerKey(const Key& peerPublic) {
    labelledKey(kMac1Label, peerPublic, mac1Key_);
    labelledKey(kCookieLabel, peerPublic, cookieKey_);
    // Neither a pending reply nor a cookie from the former key applies to the new one.
    lastMac1Valid_ = false;
    cookieBorn_.reset();
}

void CookieGenerator::stamp(MutBytes msg, TimePoint now) {
    size_t m1 = mac1Offset(msg.size()), m2 = mac2Offset(msg.size());
    // mac1 has to be written first, because mac2 is computed over it.
    mac16(mac1Key_, msg.first(m1), msg.subspan(m1, kMacSize));
    std::memcpy(lastMac1_.data(), msg.data() + m1, kMacSize);
    lastMac1Valid_ = true;
    if (cookieBorn_ && now - *cookieBorn_ < kCookieRefreshTime) {
        mac16(cookie_, msg.first(m2), msg.subspan(m2, kMacSize));
    } else {
        std::memset(msg.data() + m2, 0, kMacSize);
    }
}

bool CookieGenerator::consumeReply(Bytes reply, TimePoint now) {
    if (!lastMac1Valid_ || reply.size() != cookie::kSize) return false;
    // Opened into a temporary, so a reply that fails leaves the current cookie in place and a
    // valid one can still follow.
    Secret<kMacSize> cookie;
    if (!xaeadOpen(cookieKey_, reply.subspan(cookie::kNonce, kXNonceSize),
                   reply.subspan(cookie::kCookie, kMacSize + kTagSize), lastMac1_, cookie))
        return false;
    cookie_ = cookie;
    // Age counts from receipt, on this side's clock.
    cookieBorn_ = now;
    lastMac1Valid_ = false;  // one cookie per message sent
    return true;
}

}  // namespace velmora::wg
