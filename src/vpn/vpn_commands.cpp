/*
 * Carries out the two commands on top of a shared sequence: open the session, fetch the catalogue,
 * decode it. Listing then prints the names, while starting picks one server by name and passes it
 * with the device's addresses and commands to ConnectWireGuard. Failures to fetch, decode or find
 * a server are logged here and the handler returns success; session, lock and tunnel errors go
 * back to the caller.
 */
#include "vpn/vpn_commands.h"

#include "account/access.h"
#include "platform/colors.h"
#include "platform/logger.h"
#include "vpn/tunnel_handover.h"
#include "vpn/tunnel_lock.h"
#include "vpn/vpn_catalogue.h"
#include "platform/terminal_safe.h"

namespace velmora::vpn {
namespace {

// The catalogue fetched and decoded, or nothing after a logged failure.
std::optional<VpnList> fetchCatalogue(const config& cfg) {
    TunnelsAnswer answer = getTunnels(cfg.Token);
    if (answer.err) {
        log::println("Error getting tunnels:", answer.err->message());
        return std::nullopt;
    }
    auto list = parseVPNJSON(answer.body);
    if (!list) {
        log::println("Error parsing tunnels:", list.message());
        return std::nullopt;
    }
    return std::move(list).value();
}

}  // namespace

void printVPNCountryOptions(const std::vector<Vpnserver>& servers, std::FILE* out) {
    std::string text = green("\nAvailable VPN countries:") + "\n";
    // Names come from the service, so they pass through terminalSafe before they are printed.
    for (const Vpnserver& s : servers) text += terminalSafe(s.Name) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

Result<Vpnserver> getVPNServerFromCountryName(const std::vector<Vpnserver>& vpnServers, const std::string& country) {
    for (const Vpnserver& s : vpnServers) {
        if (s.Name == country) return s;
    }
    return Error("country not found");
}

Status listVPNs(const CommandContext&, config& cfg) {
    // A session that opened without an error but with a false value ends the command too, with the
    // status it carries.
    if (auto session = openSession(cfg); !session || !session.value()) return session.status();
    if (auto list = fetchCatalogue(cfg)) printVPNCountryOptions(list->Servers);
    return {};
}

Status connectVPN(const CommandContext& c, config& cfg) {
    std::string country;
    // The arguments "New" and "York" give "New York", so a name with single blanks needs no
    // quotes.
    for (size_t i = 0; i < c.narg(); ++i) country += (i == 0 ? "" : " ") + c.args()[i];
    // One tunnel at a time: a start while another runs ends here, before it
    // asks the service or changes anything.
    std::optional<TunnelLock> lock;
    // Without a country the command only lists, so it takes no lock. The lock object is declared
    // outside this block to live until the function returns, through the whole tunnel run.
    if (c.narg() > 0) {
        auto taken = TunnelLock::take(country);
        if (!taken) return taken.error();
        lock = std::move(taken).value();
    }
    if (auto session = openSession(cfg); !session || !session.value()) return session.status();
    if (c.narg() == 0) {
        std::fputs("Please provide country\n", stdout);
        std::fflush(stdout);
        return listVPNs(c, cfg);
    }

    auto list = fetchCatalogue(cfg);
    if (!list) return {};
    auto server = getVPNServerFromCountryName(list->Servers, country);
    if (!server) {
        log::println("Error getting vpn server:", server.message());
        return {};
    }
    return ConnectWireGuard(list->Commands, list->Ipv4, list->Ipv6, server.value(), lock ? &*lock : nullptr);
}

}  // namespace velmora::vpn
