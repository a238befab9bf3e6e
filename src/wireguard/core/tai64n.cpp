/*
 * Packs a wall-clock time into twelve big-endian bytes, eight of seconds and four of coarsened
 * nanoseconds, so that later times compare greater bytewise.
 */
#include "wireguard/core/tai64n.h"

namespace velmora::wg {

namespace {
constexpr uint64_t kTaiBase = 0x400000000000000aull;  // 2^62 + 10 leap-second offset
constexpr uint32_t kWhitenerMask = 0x1000000 - 1;
}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    uint64_t secs = static_cast<uint64_t>(ns / 1'000'000'000);
    // Clearing the low 24 bits turns 500,000,000 ns into 486,539,264, which is 29 steps of 2^24.
    uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000) & ~kWhitenerMask;
    uint64_t s = kTaiBase + secs;
    Tai64n out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
    return out;
}

}  // namespace velmora::wg
