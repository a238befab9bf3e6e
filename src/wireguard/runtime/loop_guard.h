// Recognises the device's own datagrams coming back into its tunnel: when a
// peer's endpoint is reachable only through the tunnel itself, every sealed
// datagram is routed into the TUN device, sealed again, grows, and is
// fragmented, without end. Such packets are dropped on the way in.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::wg {

class LoopGuard {
public:
    // True when `packet` (an IP packet read from TUN) is a UDP datagram
    // sent from `port` at an address of this host. Cheap for every other
    // packet; a candidate's address is checked with the kernel, and the
    // answer kept for a second. Used by one thread.
    bool isOwnDatagram(std::span<const uint8_t> packet, uint16_t port);

private:
    struct Verdict {
        int family;
        std::array<uint8_t, 16> address;
        bool local;
        std::chrono::steady_clock::time_point checked;
    };
    bool isLocal(int family, const uint8_t* address);

    std::vector<Verdict> verdicts_;  // a few addresses at most
};

}  // namespace velmora::wg
