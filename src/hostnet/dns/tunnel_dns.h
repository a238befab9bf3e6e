// DNS inside the tunnel: while the tunnel runs, the server's name servers
// are the machine's resolvers, so lookups do not leave over the local
// network. systemd-resolved gets them on the tunnel's link when it manages
// the machine's DNS; otherwise /etc/resolv.conf is swapped for the run.
// Whatever was changed is put back when the guard goes out of scope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostnet/dns/resolv_conf_swap.h"
#include "hostnet/dns/resolv_conf_watch.h"
#include "hostnet/dns/resolved_link_dns.h"

namespace velmora::hostnet {

struct TunnelDnsOptions {
    bool enabled = true;  // the VELMORA_TUNNEL_DNS setting
    ResolvConfPaths paths;
    ResolvedBus bus;
};

// The server's name servers worth setting: dns1 and dns2 when they are IP
// literals (anything else would be outside text written into a system
// file), each once, in order. Rejected values go to `rejected`.
std::vector<std::string> tunnelNameServers(const std::string& dns1, const std::string& dns2,
                                           std::vector<std::string>* rejected = nullptr);

// Puts back a /etc/resolv.conf that a run which did not stop left swapped,
// logging one line for what it did (nothing when the swap had not
// happened) or what failed.
void recoverTunnelDns(const ResolvConfPaths& paths);

class TunnelDns {
public:
    // Sets `servers` for the tunnel on `interfaceName`, logging one line for
    // what it set. A swapped file is watched and set again when another
    // program replaces it (see ResolvConfWatch). Never fails the tunnel: when nothing can be set, one line
    // says why and lookups stay as they were. Disabled, or with no servers,
    // it changes nothing and says nothing.
    static TunnelDns set(const TunnelDnsOptions& options, const std::vector<std::string>& servers,
                         const std::string& interfaceName);

    TunnelDns() = default;
    TunnelDns(TunnelDns&&) noexcept = default;
    TunnelDns& operator=(TunnelDns&&) = delete;
    ~TunnelDns() { restore(); }

    // The servers actually set (empty when none).
    const std::vector<std::string>& servers() const { return servers_; }

    // Undoes the change now; a refusal or failure is logged. Runs once.
    void restore();

private:
    std::optional<ResolvedLinkDns> link_;
    // On the heap: the watch's thread uses the swap where it is, also
    // after this guard moved.
    std::unique_ptr<ResolvConfSwap> file_;
    std::unique_ptr<ResolvConfWatch> watch_;  // while file_ is swapped
    std::vector<std::string> servers_;
};

}  // namespace velmora::hostnet
