#include "wireguard/runtime/loop_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/unique_fd.h"

namespace velmora::wg {
namespace {

constexpr uint8_t kUdp = 17;
constexpr size_t kMaxVerdicts = 16;

uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Whether binding to `address` works: only addresses of this host take a
// bind (without IP_FREEBIND).
bool bindsLocally(int family, const uint8_t* address) {
    UniqueFd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, address, 4);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, address, 16);
        len = sizeof *sin6;
    }
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace

bool LoopGuard::isOwnDatagram(std::span<const uint8_t> packet, uint16_t port) {
    if (port == 0 || packet.empty()) return false;
    const uint8_t* p = packet.data();
    if (p[0] >> 4 == 4) {
        const size_t header = size_t(p[0] & 0x0f) * 4;
        // Later fragments carry no UDP header.
        const bool firstFragment = packet.size() >= 20 && (loadBe16(p + 6) & 0x1fff) == 0;
        if (!firstFragment || p[9] != kUdp || header < 20 || packet.size() < header + 8) return false;
        if (loadBe16(p + header) != port) return false;
        return isLocal(AF_INET, p + 12);
    }
    if (p[0] >> 4 == 6) {
        // Only a UDP header right after the fixed header is looked at: the
        // device's own datagrams carry no extension headers.
        if (packet.size() < 48 || p[6] != kUdp || loadBe16(p + 40) != port) return false;
        return isLocal(AF_INET6, p + 8);
    }
    return false;
}

bool LoopGuard::isLocal(int family, const uint8_t* address) {
    const auto now = std::chrono::steady_clock::now();
    const size_t size = family == AF_INET ? 4 : 16;
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), address, size);
    auto it = std::find_if(verdicts_.begin(), verdicts_.end(),
                           [&](const Verdict& v) { return v.family == family && v.address == key; });
    if (it != verdicts_.end() && now - it->checked < std::chrono::seconds(1)) return it->local;
    const bool local = bindsLocally(family, address);
    if (it != verdicts_.end()) {
        *it = Verdict{family, key, local, now};
    } else {
        if (verdicts_.size() >= kMaxVerdicts) verdicts_.erase(verdicts_.begin());
        verdicts_.push_back(Verdict{family, key, local, now});
    }
    return local;
}

}  // namespace velmora::wg
