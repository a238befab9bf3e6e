// The tunnel's name servers set on its interface in systemd-resolved, over
// D-Bus: per-link DNS servers, the routing domain "~." and default-route on,
// so every lookup goes to them. resolved forgets a link's settings when the
// link goes away; the guard also reverts them itself, for an interface that
// outlives the tunnel (a TUN descriptor handed over by a supervisor).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

struct sd_bus;

namespace velmora::hostnet {

// Flushes and closes a bus connection.
struct SdBusClose {
    void operator()(sd_bus* bus) const;
};
using SdBus = std::unique_ptr<sd_bus, SdBusClose>;

// Where resolved is reached: the system bus by default; tests give the
// address of a bus of their own.
struct ResolvedBus {
    std::string address;  // empty: the system bus
    // The program started as the helper (with kResolvedHelperFlag) that
    // makes the bus calls; the caller names it, so this layer knows
    // nothing of the programs above it.
    std::string helperProgram;
};

// resolved's stub resolver, the address /etc/resolv.conf names when
// resolved manages the machine's DNS.
inline constexpr const char* kResolvedStubAddress = "127.0.0.53";

// Whether resolved manages DNS here and knows the interface `ifindex`: the
// resolv.conf text names only the stub, resolved answers on the bus, knows
// the link, and sees one of the addresses the link has in this process's
// network namespace on it (an index names a different link in another
// namespace). Needs no privilege beyond the bus. The reason when not.
Status resolvedManagesLink(const std::string& resolvConfText, const ResolvedBus& bus, int ifindex);

// The calls to resolved run in a short-lived helper (the tunnel program
// started again with this flag), so the tunnel's own long-running process
// never maps libsystemd and its libraries.
inline constexpr const char* kResolvedHelperFlag = "--resolved-link-dns";

class ResolvedLinkDns {
public:
    // Sets `servers` (IP literals) on link `ifindex`; a failure leaves none
    // of the settings behind.
    static Result<ResolvedLinkDns> apply(const ResolvedBus& bus, int ifindex, const std::vector<std::string>& servers);
    // The same where resolvedManagesLink holds, asked and done in one
    // helper: nothing (and nothing set) where resolved does not manage
    // the link, an error where it does but refused.
    static Result<std::optional<ResolvedLinkDns>> applyWhereManaged(const std::string& resolvConfText,
                                                                    const ResolvedBus& bus, int ifindex,
                                                                    const std::vector<std::string>& servers);

    ResolvedLinkDns(ResolvedLinkDns&& other) noexcept;
    ResolvedLinkDns& operator=(ResolvedLinkDns&&) = delete;
    ResolvedLinkDns(const ResolvedLinkDns&) = delete;
    ResolvedLinkDns& operator=(const ResolvedLinkDns&) = delete;
    ~ResolvedLinkDns();

    // Drops the link's settings (RevertLink). A link already gone took them
    // with it, so that is no error. Runs once.
    Status revert();

private:
    ResolvedLinkDns(ResolvedBus bus, int ifindex) : bus_(std::move(bus)), ifindex_(ifindex) {}
    ResolvedBus bus_;
    int ifindex_ = 0;
    bool applied_ = true;
};

// The helper's side: `args` after kResolvedHelperFlag ("check", "apply",
// "check-apply" or "revert", the bus address, empty for the system bus,
// the interface index and the servers to apply). Exit status 0, or 1 with
// the message on standard output (3 when "check-apply" finds the link not
// managed by resolved).
int resolvedHelperMain(const std::vector<std::string>& args);

}  // namespace velmora::hostnet
