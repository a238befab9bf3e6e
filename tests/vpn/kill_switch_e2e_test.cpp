// The kill switch and `vpn stop` through the real binary, in the VPN test
// bed's namespaces: the table is made and checked only inside the client
// namespace (every nft command here runs there), never on the machine.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "vpn_testbed_fixture.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kPlainDnsServer = std::string(VELMORA_SOURCE_DIR) + "/testbed/dns/plain_dns_server.py";
// One A query to $1:53, from a socket carrying mark $2 (0: none): prints
// "answered" or why not.
const std::string kDnsProbe = R"(python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
mark = int(sys.argv[2], 0)
if mark:
    s.setsockopt(socket.SOL_SOCKET, 36, mark)  # SO_MARK
s.settimeout(3)
query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x05probe\x06vmtest\x00" + struct.pack("!HH", 1, 1)
try:
    s.sendto(query, (sys.argv[1], 53))
    s.recvfrom(512)
    print("answered")
except OSError as e:
    print("no answer:", e)
')";
constexpr const char* kLanResolver = "192.168.77.1";
// Kept as text because it goes onto the probe's command line, where int(..., 0) understands the 0x
// prefix.
constexpr const char* kOwnMark = "0x76656c6d";
// Outgoing IP on the uplink other than the tunnel's own datagrams and
// IPv6's link chatter (neighbour discovery, listener reports).
constexpr const char* kLeakFilter = "(ip and not (udp and dst host 198.51.100.10 and dst port 51820)) or (ip6 and not icmp6)";

// Gives each test its own bed, with a DNS server that answers outside the tunnel. Some helpers
// start and end the real program; the others ask from inside the client namespace what still gets
// through.
class KillSwitchEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin({"wireguard-go", "wg", "tcpdump", "nft"})) return;
        ::signal(SIGINT, SIG_DFL);
        bed_ = std::make_unique<VpnTestBed>();
        ASSERT_EQ(bed_->failure(), "");
        // Something has to answer on the LAN, or a DNS probe would fail with or without the block
        // and prove nothing.
        auto resolver = bed_->startInServer({"python3", kPlainDnsServer, "--listen", std::string(kLanResolver) + ":53",
                                             "--answer", "192.0.2.53"});
        ASSERT_TRUE(resolver) << resolver.message();
        // Waiting for "ready" keeps the first probe from being sent before the server listens.
        auto ready = resolver.value().readLine(20s);
        ASSERT_TRUE(ready && ready.value() == "ready") << (ready ? ready.value() : ready.message());
        resolver_.emplace(std::move(resolver).value());
    }

    // Whether the client namespace holds our table.
    bool tableInPlace() const { return bed_->inClient("nft list tables").find("table inet velmora") != std::string::npos; }

    // Starts the program with the given kill switch setting and waits for its running line, so
    // that checks made afterwards do not race the set-up. `seen` receives the output for the
    // caller to search.
    ChildProcess start(const std::string& mode, std::string& seen) const {
        auto child = bed_->startClient({"vpn", "start", "Germany"}, {"VELMORA_KILL_SWITCH=" + mode});
        EXPECT_TRUE(child) << (child ? "" : child.message());
        EXPECT_TRUE(readUntil(child.value(), "Tunnel to Germany is running..", seen)) << seen;
        return std::move(child).value();
    }

    // The tunnel carries traffic (the first handshake may take a moment).
    bool tunnelCarries() const {
        // Starts as a failure so that the loop is entered. Up to ten pings wait 2 s each, so a
        // dead tunnel costs about 20 s before false is returned.
        int status = 1;
        for (int i = 0; i < 10 && status != 0; ++i) bed_->inClient("ping -c 1 -W 2 10.14.0.1", &status);
        return status == 0;
    }

    // The result keeps the line feed the probe prints, hence the comparisons with "answered\n".
    std::string dnsProbe(const char* mark) const {
        return bed_->inClient(kDnsProbe + " " + kLanResolver + " " + mark);
    }
    // Binding to up0 keeps the ping off the tunnel interface whatever the routes say, so it tests
    // the block and not the routing.
    bool pingBoundToUplink() const {
        int status = 1;
        bed_->inClient(std::string("ping -I up0 -c 1 -W 2 ") + kLanResolver, &status);
        return status == 0;
    }

    // The packets the capture saw leave on the uplink while `during` ran.
    int leaksDuring(const std::function<void()>& during) const {
        // "-Q out" counts departing packets only; what others send to the client is no leak.
        return bed_->packetsCapturedDuring({"-i", "up0", "-Q", "out", kLeakFilter}, during);
    }

    // Everything a program could try on the uplink.
    void tryToLeak() const {
        // Four attempts: a ping bound to the uplink, an unmarked DNS query, a ping that follows
        // the routes, and a ping to the VPN server's own address, for which only the tunnel's
        // datagrams may pass.
        EXPECT_FALSE(pingBoundToUplink());
        EXPECT_NE(dnsProbe("0"), "answered\n");
        // Starts at 0, the value that fails the checks below, so a status that was never written
        // cannot pass for a blocked ping.
        int status = 0;
        bed_->inClient(std::string("ping -c 1 -W 2 ") + kLanResolver, &status);
        EXPECT_NE(status, 0);
        bed_->inClient("ping -c 1 -W 2 198.51.100.10", &status);  // the server, but not WireGuard
        EXPECT_NE(status, 0);
    }

    // A clean stop: SIGINT, the closing line, then exit status 0. Because it waits for the exit,
    // callers can check at once that the table is gone.
    void interruptAndExpectStopped(ChildProcess& tunnel, std::string& seen) const {
        ASSERT_EQ(::kill(tunnel.pid(), SIGINT), 0);
        EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
        EXPECT_EQ(exitStatus(tunnel.wait()), 0) << seen;
    }

    // SIGKILL cannot be caught, so the program gets no chance to tear anything down. The wait
    // makes sure it is gone before the table is looked for.
    void killAndExpectBlockLeft(ChildProcess& tunnel) const {
        ASSERT_EQ(::kill(tunnel.pid(), SIGKILL), 0);
        tunnel.wait();
        EXPECT_TRUE(tableInPlace());
    }

    // Members are destroyed in reverse order, so the resolver's handle goes before the bed whose
    // namespace it runs in. Keep this order.
    std::unique_ptr<VpnTestBed> bed_;
    std::optional<ChildProcess> resolver_;
};

TEST_F(KillSwitchEndToEnd, OnLetsNothingOutButTheTunnelAndAStopLiftsIt) {
    // Without the block the checks below can fail: everything passes, and
    // the capture sees it.
    EXPECT_GE(leaksDuring([&] { EXPECT_TRUE(pingBoundToUplink()); }), 1);
    EXPECT_EQ(dnsProbe("0"), "answered\n");
    EXPECT_FALSE(tableInPlace());

    std::string seen;
    ChildProcess tunnel = start("on", seen);
    EXPECT_NE(seen.find("Kill switch on: nothing leaves outside the tunnel"), std::string::npos) << seen;
    EXPECT_TRUE(tableInPlace());
    ASSERT_TRUE(tunnelCarries());
    // The capture adds to the failed probes: a packet that left but got no reply would look
    // blocked to the probe, yet still count here.
    EXPECT_EQ(leaksDuring([&] { tryToLeak(); }), 0);
    EXPECT_TRUE(tunnelCarries());
    // The program's own service calls carry the mark the table lets pass.
    EXPECT_EQ(dnsProbe(kOwnMark), "answered\n");
    EXPECT_NE(bed_->runClient({"status"}).output.find("kill switch: on\n"), std::string::npos);

    interruptAndExpectStopped(tunnel, seen);
    EXPECT_NE(seen.find("Kill switch lifted"), std::string::npos) << seen;
    EXPECT_FALSE(tableInPlace());
    EXPECT_TRUE(pingBoundToUplink());
}

TEST_F(KillSwitchEndToEnd, AllowLanLetsTheLanPassOnly) {
    std::string seen;
    ChildProcess tunnel = start("allow-lan", seen);
    EXPECT_NE(seen.find("Kill switch on: nothing leaves outside the tunnel but traffic to the LAN (192.168.77.0/24 on up0"),
              std::string::npos)
        << seen;
    ASSERT_TRUE(tunnelCarries());
    EXPECT_TRUE(pingBoundToUplink());
    EXPECT_EQ(dnsProbe("0"), "answered\n");
    int status = 0;
    bed_->inClient("ping -I up0 -c 1 -W 2 198.51.100.10", &status);  // beyond the LAN
    EXPECT_NE(status, 0);
    interruptAndExpectStopped(tunnel, seen);
    EXPECT_FALSE(tableInPlace());
}

TEST_F(KillSwitchEndToEnd, AKilledRunLeavesTheMachineOfflineUntilTheNextStartTakesOver) {
    std::string seen;
    ChildProcess first = start("on", seen);
    killAndExpectBlockLeft(first);
    // No program runs at this point; the table alone has to hold everything back.
    EXPECT_EQ(leaksDuring([&] { tryToLeak(); }), 0);

    // The next start gets through the block, takes it over, and its clean
    // stop lifts it.
    std::string again;
    ChildProcess second = start("on", again);
    EXPECT_NE(again.find("Took over the kill switch left by a run that did not stop"), std::string::npos) << again;
    EXPECT_TRUE(tunnelCarries());
    // Still blocked while the second run is up: taking over must keep the block in force, not
    // merely remove the old table.
    EXPECT_FALSE(pingBoundToUplink());
    interruptAndExpectStopped(second, again);
    EXPECT_FALSE(tableInPlace());
    EXPECT_TRUE(pingBoundToUplink());
}

// Covers "off" twice: on a clean machine, where no table may appear, and after a killed "on" run,
// whose table has to go.
TEST_F(KillSwitchEndToEnd, OffNeverMakesATableAndLiftsOneLeftBehind) {
    std::string seen;
    ChildProcess plain = start("off", seen);
    EXPECT_FALSE(tableInPlace());
    EXPECT_TRUE(tunnelCarries());
    EXPECT_NE(bed_->runClient({"status"}).output.find("kill switch: off\n"), std::string::npos);
    interruptAndExpectStopped(plain, seen);
    EXPECT_FALSE(tableInPlace());

    ChildProcess blocked = start("on", seen);
    killAndExpectBlockLeft(blocked);
    // A separate string, so the message found below can only come from this run.
    std::string off;
    ChildProcess lifting = start("off", off);
    EXPECT_NE(off.find("Lifted the kill switch left by a run that did not stop (VELMORA_KILL_SWITCH is off)"),
              std::string::npos)
        << off;
    // Checked while the tunnel still runs: the old block is lifted during the start, not by the
    // stop that follows.
    EXPECT_FALSE(tableInPlace());
    EXPECT_TRUE(pingBoundToUplink());
    interruptAndExpectStopped(lifting, off);
}

TEST_F(KillSwitchEndToEnd, AMalformedSettingChangesNothing) {
    // An unknown word, a valid word in the wrong case, and an underscore in place of the hyphen:
    // only the exact spellings are accepted.
    for (const char* value : {"yes", "ON", "allow_lan"}) {
        SCOPED_TRACE(value);
        const CommandResult run = bed_->runClient({"vpn", "start", "Germany"}, {std::string("VELMORA_KILL_SWITCH=") + value});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("VELMORA_KILL_SWITCH: \"" + std::string(value) + "\" is not one of off, on, allow-lan"),
                  std::string::npos)
            << run.output;
        // With the error text discarded, empty output means that the interface does not exist, so
        // the run ended before making it.
        EXPECT_EQ(bed_->inClient("ip link show utun 2>/dev/null"), "");
        EXPECT_FALSE(tableInPlace());
    }
}

TEST_F(KillSwitchEndToEnd, WhereNftablesRefusesOnEndsTheStartBeforeAnyChange) {
    // Without the network administration capability the kernel refuses
    // nftables, as a kernel without it would.
    auto child = bed_->startInClient({"setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", "env",
                                      "VELMORA_KILL_SWITCH=on", VpnTestBed::cliPath(), "vpn", "start", "Germany"});
    ASSERT_TRUE(child) << child.message();
    // Reads to the end before waiting, so that a child with much to print cannot block on a full
    // pipe and never exit.
    const std::string output = child.value().readAll();
    EXPECT_EQ(exitStatus(child.value().wait()), 1) << output;
    EXPECT_NE(output.find("The kill switch (on) needs nftables: "), std::string::npos) << output;
    // The missing line shows that nftables is tried before the tunnel's own start is announced.
    EXPECT_EQ(output.find("Starting tunnel"), std::string::npos) << output;
    EXPECT_EQ(bed_->inClient("ip link show utun 2>/dev/null"), "");
    EXPECT_FALSE(tableInPlace());
}

// Three stops that build on each other: the first ends a live run, the second finds only the table
// of a killed run, and the third has nothing left to do. The order cannot be changed.
TEST_F(KillSwitchEndToEnd, VpnStopEndsTheRunThenLiftsALeftBlockThenFindsNothing) {
    std::string seen;
    ChildProcess tunnel = start("on", seen);
    const CommandResult stopped = bed_->runClient({"vpn", "stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_NE(stopped.output.find("Stopped the tunnel to Germany (pid " + std::to_string(tunnel.pid()) + ")"),
              std::string::npos)
        << stopped.output;
    // The run had finished its teardown when `vpn stop` returned.
    EXPECT_TRUE(tunnel.waitExit(0ms).has_value());
    // The process has already exited, but what it wrote stays in the pipe and can still be read.
    EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
    EXPECT_FALSE(tableInPlace());

    ChildProcess killed = start("on", seen);
    killAndExpectBlockLeft(killed);
    const CommandResult status = bed_->runClient({"status"});
    // The status is 1 because no tunnel runs, though the report still has to mention the block
    // left in place.
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("kill switch: on, left by a run that did not stop"), std::string::npos)
        << status.output;
    const CommandResult lifted = bed_->runClient({"vpn", "stop"});
    EXPECT_EQ(lifted.status, 0) << lifted.output;
    EXPECT_NE(lifted.output.find("Lifted the kill switch left by a run that did not stop"), std::string::npos)
        << lifted.output;
    EXPECT_FALSE(tableInPlace());
    EXPECT_TRUE(pingBoundToUplink());

    const CommandResult nothing = bed_->runClient({"vpn", "stop"});
    // Having nothing to stop is a failure for the caller, unlike lifting a leftover block, which
    // returned 0.
    EXPECT_EQ(nothing.status, 1) << nothing.output;
    EXPECT_EQ(nothing.output, "No tunnel is running\n");
}

}  // namespace
}  // namespace velmora::test
