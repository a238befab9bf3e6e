/*
 * Puts the blocking table in place for a tunnel run and takes it away again. KillSwitch::prepare
 * checks nftables before anything changes, engage writes the table, and lift or the destructor
 * removes it. The table lives in the kernel and outlasts the process, so its presence is asked of
 * nftables each time rather than remembered. engaged_ marks the object that answers for the table;
 * tookOver_ and started_ decide whether an early end leaves it standing.
 */
#include "hostnet/firewall/kill_switch.h"

#include <fmt/format.h>

#include <utility>

#include "hostnet/firewall/kill_switch_rules.h"
#include "hostnet/firewall/lan_subnets.h"
#include "hostnet/firewall/nft_library.h"
#include "platform/logger.h"
#include "platform/socket_mark.h"

namespace velmora::hostnet {
namespace {

// Whether our table is in place; the listing also proves that the kernel
// has nf_tables and lets this process change it.
Result<bool> tableInPlace(NftSession& nft) {
    auto listing = nft.run(fmt::format("list tables {}", kKillSwitchFamily));
    if (!listing) return listing.error();
    const std::string wanted = fmt::format("table {} {}", kKillSwitchFamily, kKillSwitchTable);
    size_t at = 0;
    const std::string& text = listing.value();
    // Whole lines are compared, so "table inet velmora2" does not pass for "table inet velmora".
    // The std::min lets a last line without a newline end at the end of the text.
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, end - at, wanted) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::string subnetsText(const std::vector<LanSubnet>& lan) {
    std::string out;
    for (const LanSubnet& s : lan) out += (out.empty() ? "" : ", ") + s.prefix + " on " + s.interfaceName;
    return out.empty() ? "none connected" : out;
}

}  // namespace

Status checkKillSwitchSupport(KillSwitchMode mode) {
    if (mode == KillSwitchMode::Off) return {};
    const std::string why = fmt::format("The kill switch ({}) needs nftables: ", killSwitchModeName(mode));
    auto nft = NftSession::open();
    if (!nft) return nft.error().wrap(why);
    // Only an error matters here: a listing with or without our table equally shows that nftables
    // answers.
    if (auto present = tableInPlace(nft.value()); !present) return present.error().wrap(why);
    return {};
}

Result<bool> killSwitchInPlace() {
    auto nft = NftSession::open();
    if (!nft) return false;
    return tableInPlace(nft.value());
}

// By default a library that does not open counts as no table. lift passes true because its run
// wrote the table, so there the same failure has to be reported.
Result<bool> liftKillSwitch(bool requireNftables) {
    auto nft = NftSession::open();
    if (!nft) {
        if (requireNftables) return nft.error();
        return false;
    }
    auto present = tableInPlace(nft.value());
    // Passes on either the listing's error or the plain false, so the removal runs only on a table
    // that was seen.
    if (!present || !present.value()) return present;
    if (auto removed = nft.value().run(killSwitchRemoval()); !removed) return removed.error();
    return true;
}

Result<KillSwitch> KillSwitch::prepare(KillSwitchMode mode) {
    if (mode == KillSwitchMode::Off) {
        // With Off, a failed look is logged and the run goes on, since this mode needs nothing
        // from nftables.
        auto lifted = liftKillSwitch();
        if (!lifted) {
            log::line("Could not look for a kill switch left by a run that did not stop: " + lifted.message());
        } else if (lifted.value()) {
            log::line("Lifted the kill switch left by a run that did not stop (VELMORA_KILL_SWITCH is off)");
        }
        return KillSwitch(mode);
    }
    if (Status st = checkKillSwitchSupport(mode); !st) return st.error();
    return KillSwitch(mode);
}

// The source gives up engaged_, so its destructor returns at once and does not lift the table from
// under the new owner.
KillSwitch::KillSwitch(KillSwitch&& other) noexcept
    : mode_(other.mode_),
      engaged_(std::exchange(other.engaged_, false)),
      tookOver_(other.tookOver_),
      started_(other.started_) {}

// Addresses, subnets and the ruleset text are worked out before nftables is changed, so a failure
// in any of them leaves an earlier run's table as it was.
Status KillSwitch::engage(const std::string& tunnelInterface, const std::string& endpoint) {
    if (mode_ == KillSwitchMode::Off) return {};
    auto server = parseServerAddress(endpoint);
    if (!server) return server.error().wrap("The kill switch cannot name the server's endpoint: ");
    KillSwitchRules rules{mode_, tunnelInterface, server.value().ip, server.value().port, kServiceCallMark, {}};
    if (mode_ == KillSwitchMode::AllowLan) {
        // Read once per call: a network joined later is not among the exceptions.
        auto lan = connectedSubnets(tunnelInterface);
        if (!lan) return lan.error().wrap("The kill switch cannot find the LAN: ");
        rules.lan = std::move(lan).value();
    }
    auto text = killSwitchRuleset(rules);
    if (!text) return text.error().wrap("The kill switch cannot be written: ");
    auto nft = NftSession::open();
    if (!nft) return nft.error().wrap("The kill switch needs nftables: ");
    // Asked before the ruleset runs; afterwards our table is there in any case, and tookOver_
    // could not tell an earlier run's block from this one.
    auto present = tableInPlace(nft.value());
    if (!present) return present.error().wrap("The kill switch needs nftables: ");
    if (auto applied = nft.value().run(text.value()); !applied)
        return applied.error().wrap("The kill switch could not be put in place: ");
    // Set only once the transaction succeeded, so after a failed engage the destructor leaves the
    // firewall alone.
    engaged_ = true;
    tookOver_ = present.value();
    if (tookOver_) log::line("Took over the kill switch left by a run that did not stop");
    if (mode_ == KillSwitchMode::AllowLan) {
        log::line("Kill switch on: nothing leaves outside the tunnel but traffic to the LAN (" +
                  subnetsText(rules.lan) + ")");
    } else {
        log::line("Kill switch on: nothing leaves outside the tunnel");
    }
    return {};
}

void KillSwitch::lift() {
    if (!engaged_) return;
    // Cleared before the attempt, so when lifting fails the destructor does not try and log a
    // second time.
    engaged_ = false;
    // The table was put in place by this run, so nftables must answer.
    auto lifted = liftKillSwitch(true);
    if (!lifted) log::line("Could not lift the kill switch: " + lifted.message() + " (velmora-cli vpn stop lifts it)");
    else if (lifted.value()) log::line("Kill switch lifted");
    else log::line("The kill switch was already gone");
}

// A block this run created is lifted however the run ends. One it took over is lifted only after
// runStarted; before that it stays, in the form engage rewrote it.
KillSwitch::~KillSwitch() {
    if (!engaged_) return;
    if (tookOver_ && !started_) {
        // A run that never came up leaves the machine as it found it: closed.
        log::line("The kill switch left by the earlier run stays in place: velmora-cli vpn stop lifts it");
        return;
    }
    lift();
}

}  // namespace velmora::hostnet
