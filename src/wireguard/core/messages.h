// Wire layout of the four message types and the protocol's constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::wg {

enum MessageType : uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

// Initiation: type, sender, ephemeral, sealed static, sealed TAI64N, mac1, mac2.
namespace init {
constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132, kSize = 148;
}
// Response: type, sender, receiver, ephemeral, sealed empty, mac1, mac2.
namespace resp {
constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76, kSize = 92;
}
// Cookie reply: type, receiver, nonce, sealed cookie.
namespace cookie {
constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
}
// Transport data: type, receiver, counter, sealed padded packet.
namespace data {
constexpr size_t kReceiver = 4, kCounter = 8, kHeader = 16, kMinSize = 32;
constexpr size_t kPadding = 16;  // plaintext padded to a multiple of 16
}

using namespace std::chrono_literals;
constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
constexpr uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieRefreshTime = 120s;
constexpr auto kHandshakeInitiationRate = 20ms;  // at most one initiation per peer per 20 ms
constexpr int kMaxTimerHandshakes = 18;          // 90 s / 5 s
constexpr auto kMaxJitter = 333ms;

inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t loadLe64(const uint8_t* p) { return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32; }
inline void storeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
    storeLe32(p, static_cast<uint32_t>(v));
    storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace velmora::wg
