/*
 * Points the machine's lookups at the tunnel's servers and undoes that afterwards. TunnelDns::set
 * asks resolved first and swaps the resolv.conf file only when resolved does not manage the link,
 * so the guard it returns holds a link setting or a file swap, not both. restore undoes whichever
 * is held, and the destructor calls it. Failures end in the log, not with the caller.
 */
#include "hostnet/dns/tunnel_dns.h"

#include <arpa/inet.h>
#include <net/if.h>

#include "platform/logger.h"
#include "platform/read_all.h"

namespace velmora::hostnet {
namespace {

// Far beyond any resolv.conf; a larger file is not looked at.
constexpr size_t kMaxResolvConfBytes = 1 << 20;

// inet_pton takes numeric addresses only and looks nothing up, so a host name fails both tries; 16
// bytes hold either family's result.
bool isIpLiteral(const std::string& text) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Read through a link, as the resolver library reads it; empty when it
// cannot be read.
std::string contentOf(const std::string& path) {
    return readSmallFile(path, kMaxResolvConfBytes).value_or("");
}

}  // namespace

std::vector<std::string> tunnelNameServers(const std::string& dns1, const std::string& dns2,
                                           std::vector<std::string>* rejected) {
    std::vector<std::string> servers;
    for (const std::string& candidate : {dns1, dns2}) {
        if (candidate.empty()) continue;
        if (!isIpLiteral(candidate)) {
            if (rejected) rejected->push_back(candidate);
            continue;
        }
        bool seen = false;
        for (const std::string& s : servers) seen = seen || s == candidate;
        if (!seen) servers.push_back(candidate);
    }
    return servers;
}

void recoverTunnelDns(const ResolvConfPaths& paths) {
    std::string setAside;
    auto recovered = recoverResolvConf(paths, &setAside);
    if (!recovered) {
        log::line(recovered.message());
    } else if (recovered.value() == Recovery::Restored) {
        log::line("Restored " + paths.file + " from " + paths.saved + ", left by a run that did not stop");
    } else if (recovered.value() == Recovery::StaleSetAside) {
        log::line("Moved " + paths.saved + ", left by a run that did not stop, to " + setAside + ": " + paths.file +
                  " is another program's since");
    }
}

TunnelDns TunnelDns::set(const TunnelDnsOptions& options, const std::vector<std::string>& servers,
                         const std::string& interfaceName) {
    TunnelDns dns;
    if (!options.enabled || servers.empty()) return dns;
    const std::string list = joined(servers);

    // An unknown interface gives index 0; resolved is then not asked, and the empty result below
    // leads to the file swap.
    const int ifindex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
    // resolved when it manages DNS here and knows the link; else the file.
    auto link = ifindex > 0
                    ? ResolvedLinkDns::applyWhereManaged(contentOf(options.paths.file), options.bus, ifindex, servers)
                    : Result<std::optional<ResolvedLinkDns>>(std::optional<ResolvedLinkDns>());
    // An error differs from an empty result: it stops here and leaves the file alone, while an
    // empty one goes on to the swap.
    if (!link) {
        log::line("DNS is not set to the tunnel's servers, lookups go out as before: " + link.message());
        return dns;
    }
    if (link.value()) {
        dns.link_.emplace(std::move(*link.value()));
        dns.servers_ = servers;
        log::line("DNS through the tunnel: " + list + " (systemd-resolved, link " + interfaceName + ")");
        return dns;
    }

    auto swap = ResolvConfSwap::apply(options.paths, servers);
    if (!swap) {
        log::line("DNS is not set to the tunnel's servers, lookups go out as before: " + swap.message());
        return dns;
    }
    // The swap must be in its lasting place on the heap before the watch starts, because the watch
    // is given a reference to it.
    dns.file_ = std::make_unique<ResolvConfSwap>(std::move(swap.value()));
    dns.servers_ = servers;
    log::line("DNS through the tunnel: " + list + " (" + options.paths.file + ")");
    // A failed watch does not undo the swap: the servers stay set, but a replacement of the file
    // by another program goes unnoticed.
    auto watch = ResolvConfWatch::start(*dns.file_);
    if (watch) dns.watch_ = std::move(watch).value();
    else log::line("Not watching " + options.paths.file + " for replacements: " + watch.message());
    return dns;
}

void TunnelDns::restore() {
    if (link_) {
        if (Status st = link_->revert(); !st) log::line(st.message());
        link_.reset();
    }
    // Stopped before the file is put back: a live watch could take the restored file for another
    // program's replacement and set the servers again, and it must not outlive the swap it uses.
    watch_.reset();  // its thread is done with the swap from here on
    if (file_) {
        if (Status st = file_->restore(); !st) log::line(st.message());
        file_.reset();
    }
    servers_.clear();
}

}  // namespace velmora::hostnet
