// A sliding window of received counters (RFC 6479): a ring of 64-bit blocks,
// of which one is always being cleared, so 8128 counters behind the newest
// one are remembered.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::wg {

class ReplayWindow {
public:
    static constexpr unsigned kBlocks = 128;
    static constexpr uint64_t kWindowSize = (kBlocks - 1) * 64;  // 8128

    // Records `counter` and says whether it is new and acceptable. Call only
    // after the packet authenticated.
    bool accept(uint64_t counter, uint64_t limit);
    void reset();

private:
    // One more than the highest counter accepted, so 0 means "none yet".
    uint64_t next_ = 0;
    std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace velmora::wg
