/*
 * Tracks received counters as bits in a ring, clearing blocks as the window moves forward.
 */
#include "wireguard/core/replay_window.h"

#include <algorithm>

namespace velmora::wg {

bool ReplayWindow::accept(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    const uint64_t n = counter + 1;  // stored shifted by one, see next_
    // With next_ at 10000, the lowest n still judged is 1872; anything older is refused unseen.
    if (n + kWindowSize < next_) return false;
    const uint64_t block = n / 64;
    if (n > next_) {
        const uint64_t current = next_ / 64;
        // Moving from 100 to 300 clears blocks 2 to 4; a longer jump clears the ring once.
        const uint64_t clear = std::min<uint64_t>(block - current, kBlocks);
        for (uint64_t i = 1; i <= clear; ++i) ring_[(current + i) % kBlocks] = 0;
        next_ = n;
    }
    uint64_t& word = ring_[block % kBlocks];
    const uint64_t bit = 1ull << (n % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
}

void ReplayWindow::reset() {
    next_ = 0;
    ring_.fill(0);
}

}  // namespace velmora::wg
