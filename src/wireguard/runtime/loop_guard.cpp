#include "wireguard/runtime/loop_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/unique_fd.h"
#include "wireguard/runtime/ip_headers.h"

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
    if (port == 0) return false;
    // The UDP header may sit behind IPv4 options or IPv6 extension headers,
    // a fragment header above all: a full-size datagram of ours routed into
    // the tunnel comes back fragmented by the TUN MTU. Later fragments carry
    // no UDP header; without the first one they are never reassembled.
    const auto t = transportHeaderOf(packet);
    if (!t || t->protocol != kUdp || t->laterFragment || packet.size() < t->offset + 8) return false;
    if (loadBe16(packet.data() + t->offset) != port) return false;
    return isLocal(t->version == 4 ? AF_INET : AF_INET6, packet.data() + t->addressOffset);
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
