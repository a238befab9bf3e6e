// The tunnel's name servers set on its interface in systemd-resolved, over
// D-Bus: per-link DNS servers, the routing domain "~." and default-route on,
// so every lookup goes to them. resolved forgets a link's settings when the
// link goes away; the guard also reverts them itself, for an interface that
// outlives the tunnel (a TUN descriptor handed over by a supervisor).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

struct sd_bus;

namespace velmora::vpn {

// Flushes and closes a bus connection.
struct SdBusClose {
    void operator()(sd_bus* bus) const;
};
using SdBus = std::unique_ptr<sd_bus, SdBusClose>;

// Where resolved is reached: the system bus by default; tests give the
// address of a bus of their own.
struct ResolvedBus {
    std::string address;  // empty: the system bus
};

// resolved's stub resolver, the address /etc/resolv.conf names when
// resolved manages the machine's DNS.
inline constexpr const char* kResolvedStubAddress = "127.0.0.53";

// Whether resolved manages DNS here and knows the interface `ifindex`: the
// resolv.conf text names only the stub, resolved answers on the bus, runs
// in this process's network namespace (an index names a different link in
// another one) and knows the link. The reason when not.
Status resolvedManagesLink(const std::string& resolvConfText, const ResolvedBus& bus, int ifindex);

class ResolvedLinkDns {
public:
    // Sets `servers` (IP literals) on link `ifindex`.
    static Result<ResolvedLinkDns> apply(const ResolvedBus& bus, int ifindex, const std::vector<std::string>& servers);

    ResolvedLinkDns(ResolvedLinkDns&&) noexcept = default;
    ResolvedLinkDns& operator=(ResolvedLinkDns&&) = delete;
    ResolvedLinkDns(const ResolvedLinkDns&) = delete;
    ResolvedLinkDns& operator=(const ResolvedLinkDns&) = delete;
    ~ResolvedLinkDns();

    // Drops the link's settings (RevertLink). A link already gone took them
    // with it, so that is no error. Runs once.
    Status revert();

private:
    ResolvedLinkDns(SdBus bus, int ifindex) : bus_(std::move(bus)), ifindex_(ifindex) {}
    SdBus bus_;
    int ifindex_ = 0;
};

}  // namespace velmora::vpn
