// TAI64N timestamps: the initiator's monotonic proof that an initiation is new.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace velmora::wg {

using Tai64n = std::array<uint8_t, 12>;

// Encodes a wall-clock time; nanoseconds are rounded down to a multiple of
// 2^24 ns (~16 ms) so the timestamp does not leak fine-grained clock data.
Tai64n tai64n(std::chrono::system_clock::time_point t);
// The step between distinct stamps: a time this much later always stamps later.
inline constexpr std::chrono::nanoseconds kTai64nGranularity{1 << 24};
// Big-endian fields compare as byte strings.
inline bool tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

}  // namespace velmora::wg
