// `vpn list` and `vpn start` through the real binary, inside namespaces of
// the test's own, against Debian's wireguard-go as the server peer.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vpn_testbed_fixture.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Routes carrying the program's routing-protocol number, both families.
constexpr const char* kOwnRoutes = "ip route show proto 118; ip -6 route show proto 118";

class VpnEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin({"wireguard-go", "wg"})) return;
        // The children get the dispositions this process has.
        ::signal(SIGINT, SIG_DFL);
        bed_ = std::make_unique<VpnTestBed>(options());
        ASSERT_EQ(bed_->failure(), "");
    }
    virtual std::vector<std::string> options() const { return {}; }

    // One ping through the tunnel: traffic passes from the running line
    // on, so the first one is answered.
    bool pingThroughTunnel(const std::string& address) const {
        int status = 0;
        bed_->inClient("ping -c 1 -W 3 " + address, &status);
        return status == 0;
    }

    // Starts `vpn start <country>` and waits for the running line.
    ChildProcess startTunnel(const std::string& country, std::string& seen) const {
        auto child = bed_->startClient({"vpn", "start", country});
        EXPECT_TRUE(child) << (child ? "" : child.message());
        EXPECT_TRUE(readUntil(child.value(), "Tunnel to " + country + " is running..", seen)) << seen;
        return std::move(child).value();
    }

    // SIGINT, then the stop line and exit status 0.
    void interruptAndExpectCleanStop(ChildProcess& child, std::string& seen) const {
        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        EXPECT_TRUE(readUntil(child, "Tunnel is stopped", seen)) << seen;
        EXPECT_EQ(exitStatus(child.wait()), 0) << seen;
        EXPECT_EQ(bed_->inClient(kOwnRoutes), "");
    }

    std::unique_ptr<VpnTestBed> bed_;
};

TEST_F(VpnEndToEnd, TunnelCarriesTrafficAndStopsCleanly) {
    std::string seen;
    ChildProcess tunnel = startTunnel("Germany", seen);
    EXPECT_EQ(seen.find("Not installed"), std::string::npos) << seen;

    const std::string link = bed_->inClient("ip addr show dev utun");
    EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
    EXPECT_NE(link.find("inet 10.14.3.7/16"), std::string::npos) << link;
    EXPECT_NE(link.find("/64 scope global nodad"), std::string::npos) << link;
    const std::string v4 = bed_->inClient("ip route show proto 118");
    for (const char* route : {"default via 10.14.0.1 dev utun metric 1", "0.0.0.0/1 via 10.14.0.1 dev utun metric 1",
                              "128.0.0.0/1 via 10.14.0.1 dev utun metric 1", "198.51.100.10 via 192.168.77.1 dev up0"}) {
        EXPECT_NE(v4.find(route), std::string::npos) << route << "\n" << v4;
    }
    const std::string v6 = bed_->inClient("ip -6 route show proto 118");
    for (const char* route : {"default via fd00:0:0:1::1 dev utun metric 1", "::/1 via fd00:0:0:1::1 dev utun metric 1",
                              "8000::/1 via fd00:0:0:1::1 dev utun metric 1"}) {
        EXPECT_NE(v6.find(route), std::string::npos) << route << "\n" << v6;
    }

    EXPECT_TRUE(pingThroughTunnel("10.14.0.1"));
    EXPECT_TRUE(pingThroughTunnel("fd00:0:0:1::1"));
    // wg talks to our UAPI socket, in the tunnel's own mount namespace.
    const std::string wg = sh("nsenter -t " + std::to_string(tunnel.pid()) + " -m -n wg show utun").output;
    EXPECT_NE(wg.find("latest handshake"), std::string::npos) << wg;
    EXPECT_NE(wg.find("endpoint: 198.51.100.10:51820"), std::string::npos) << wg;

    // A second instance is refused before it touches anything.
    CommandResult second = bed_->runClient({"vpn", "start", "Germany"});
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_NE(second.output.find("A tunnel is already running (Germany, pid " + std::to_string(tunnel.pid()) +
                                 "): stop it first"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("Failed to create TUN device: "), std::string::npos) << second.output;

    interruptAndExpectCleanStop(tunnel, seen);
    EXPECT_NE(bed_->inClient("ip route show").find("default via 192.168.77.1 dev up0 metric 100"), std::string::npos);
    EXPECT_NE(bed_->inClient("ip link show utun").find("does not exist"), std::string::npos);
}

TEST_F(VpnEndToEnd, CommandFailuresEndWithTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"vpn", "list"}, {}, 0, {"Available VPN countries:", "Germany\nLiteral\nNowhere\nEmpty\nSixland\n"}},
        {{"vpn", "start"}, {}, 0, {"Please provide country\n", "Available VPN countries:", "Sixland\n"}},
        {{"vpn", "start", "germany"}, {}, 0, {"Error getting vpn server: country not found"}},
        {{"vpn", "start", "Nowhere"}, {}, 0, {"ERROR: "}},
        {{"vpn", "start", "Empty"}, {}, 1, {"No IP"}},
        {{"vpn", "start", "Sixland"}, {}, 0, {"ERROR: ", "IPv6"}},
        {{"vpn", "start", "Germany"}, {"WG_TUN_FD=abc"}, 1, {"Failed to create TUN device: "}},
        // Written by the device logger on standard output, and only there.
        {{"vpn", "start", "Germany"}, {"WG_UAPI_FD=abc"}, 1, {"ERROR: (utun) ", "UAPI listen error: "}},
    };
    for (const Case& c : cases) {
        CommandResult run = bed_->runClient(c.args, c.env);
        EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.output;
        for (const std::string& text : c.expected) {
            // Each message once: nothing is reported twice on the way out.
            const size_t at = run.output.find(text);
            EXPECT_NE(at, std::string::npos) << c.args.back() << ": " << text << "\n" << run.output;
            if (at != std::string::npos) {
                EXPECT_EQ(run.output.find(text, at + 1), std::string::npos) << text << "\n" << run.output;
            }
        }
        EXPECT_EQ(run.output.find("Tunnel to"), std::string::npos) << run.output;
        EXPECT_EQ(bed_->inClient(kOwnRoutes), "") << c.args.back();
    }
}

TEST_F(VpnEndToEnd, KilledRunIsReplacedAndRemovedSocketStops) {
    std::string seen;
    ChildProcess first = startTunnel("Literal", seen);  // an IPv4 literal endpoint
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.wait();
    // The killed run's host route outlives it; the interface is gone.
    EXPECT_NE(bed_->inClient("ip route show proto 118").find("198.51.100.10 via 192.168.77.1"), std::string::npos);

    std::string again;
    ChildProcess second = startTunnel("Literal", again);
    EXPECT_NE(again.find("Replaced the host route to 198.51.100.10"), std::string::npos) << again;
    EXPECT_EQ(again.find("Not installed"), std::string::npos) << again;
    EXPECT_TRUE(pingThroughTunnel("10.14.0.1"));

    // Deleting the UAPI socket file ends the run like a signal.
    sh("nsenter -t " + std::to_string(second.pid()) + " -m rm /run/wireguard/utun.sock");
    EXPECT_TRUE(readUntil(second, "Tunnel is stopped", again)) << again;
    EXPECT_EQ(exitStatus(second.wait()), 0) << again;
    EXPECT_EQ(bed_->inClient(kOwnRoutes), "");
}

// Traffic passes from the running line on: the first ping is answered
// without waiting for a handshake retry (5 s), for starts after a clean
// stop and after a killed run alike.
TEST_F(VpnEndToEnd, FirstPingAfterTheRunningLineIsAnswered) {
    const int ends[] = {SIGINT, SIGINT, SIGKILL, SIGINT, SIGKILL, SIGINT};
    for (size_t run = 0; run < std::size(ends); ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        std::string seen;
        ChildProcess tunnel = startTunnel("Literal", seen);
        int status = 0;
        // 3 s: far beyond a handshake and a round trip on a loaded
        // machine, well short of the retry that a lost answer waits for.
        const std::string ping = bed_->inClient("ping -n -c 1 -W 3 10.14.0.1", &status);
        EXPECT_EQ(status, 0) << ping << seen;
        EXPECT_TRUE(readUntil(tunnel, "Connected to Literal: first handshake after ", seen)) << seen;
        if (ends[run] == SIGINT) {
            interruptAndExpectCleanStop(tunnel, seen);
        } else {
            ASSERT_EQ(::kill(tunnel.pid(), SIGKILL), 0);
            tunnel.wait();
        }
    }
}

TEST_F(VpnEndToEnd, SilentServerIsNamedOnceThenTheLateHandshakeIsReported) {
    int status = 0;
    bed_->inServer("wg set wgs peer \"$CLIENT_PUB\" remove", &status);
    ASSERT_EQ(status, 0);
    std::string seen;
    ChildProcess tunnel = startTunnel("Literal", seen);
    const std::string warning =
        "No answer from 198.51.100.10:51820 after 10 s: no handshake with the server yet; still trying";
    ASSERT_TRUE(readUntil(tunnel, warning, seen, 40s)) << seen;
    EXPECT_EQ(seen.find("Connected to"), std::string::npos) << seen;

    bed_->inServer("wg set wgs peer \"$CLIENT_PUB\" allowed-ips 10.14.3.7/32,fd00:0:0:1::3:7/128", &status);
    ASSERT_EQ(status, 0);
    const size_t before = seen.size();
    ASSERT_TRUE(readUntil(tunnel, "Connected to Literal: first handshake after ", seen, 40s)) << seen;
    EXPECT_EQ(seen.find(warning, before), std::string::npos) << "warned twice\n" << seen;
    interruptAndExpectCleanStop(tunnel, seen);
}

// The number in a "key: N bytes" line of `status`, or -1.
long long bytesOf(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + ": ");
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + key.size() + 2);
}

TEST_F(VpnEndToEnd, StatusDescribesTheRunningTunnelAndOnlyIt) {
    const std::string noTunnel = "No tunnel is running\n";
    CommandResult none = bed_->runClient({"status"});
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_NE(none.output.find(noTunnel), std::string::npos) << none.output;

    std::string seen;
    ChildProcess tunnel = startTunnel("Germany", seen);
    ASSERT_TRUE(pingThroughTunnel("10.14.0.1"));
    CommandResult running = bed_->runClient({"status"});
    EXPECT_EQ(running.status, 0) << running.output;
    for (const std::string& text : {"Tunnel to Germany is running (pid " + std::to_string(tunnel.pid()) + ")\n",
                                   std::string("endpoint: 198.51.100.10:51820\n"), std::string("running since: "),
                                   std::string(" s ago\n"), std::string("DNS servers: ")}) {
        EXPECT_NE(running.output.find(text), std::string::npos) << text << "\n" << running.output;
    }
    EXPECT_GT(bytesOf(running.output, "received"), 0) << running.output;
    EXPECT_GT(bytesOf(running.output, "sent"), 0) << running.output;

    // Readable by everyone, with no secret in it; the figures need privilege.
    const std::string state = bed_->dir() + "/run/velmora-cli/tunnel.json";
    EXPECT_EQ(sh("stat -c %a " + state).output, "644\n");
    const std::string stateText = sh("cat " + state).output;
    EXPECT_NE(stateText.find("\"dns\": ["), std::string::npos) << stateText;
    const std::string key = sh("base64 -d " + bed_->dir() + "/client.key | od -An -tx1 | tr -d ' \\n'").output;
    ASSERT_EQ(key.size(), 64u) << key;
    EXPECT_EQ(stateText.find(key), std::string::npos) << "the private key is in the state file";
    auto unprivileged = bed_->startInClient(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VpnTestBed::cliPath(), "status"});
    ASSERT_TRUE(unprivileged) << unprivileged.message();
    std::string refused;
    readUntil(unprivileged.value(), "\n", refused);
    EXPECT_EQ(exitStatus(unprivileged.value().wait()), 1) << refused;
    EXPECT_NE(refused.find("status needs the same privilege as vpn start"), std::string::npos) << refused;

    interruptAndExpectCleanStop(tunnel, seen);
    EXPECT_EQ(sh("test -e " + state).status, 1) << "the state file outlived the stop";
    CommandResult stopped = bed_->runClient({"status"});
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    EXPECT_NE(stopped.output.find(noTunnel), std::string::npos) << stopped.output;

    // A killed run leaves its file; status sees that its process is gone.
    ChildProcess killed = startTunnel("Germany", seen);
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.wait();
    EXPECT_EQ(sh("test -e " + state).status, 0);
    CommandResult afterKill = bed_->runClient({"status"});
    EXPECT_EQ(afterKill.status, 1) << afterKill.output;
    EXPECT_NE(afterKill.output.find(noTunnel), std::string::npos) << afterKill.output;
}

// A supervisor hands over a listening UAPI socket in WG_UAPI_FD: the
// tunnel serves on it and creates no socket file of its own.
constexpr const char* kHandOverUapiSocket = R"(import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen()
os.set_inheritable(s.fileno(), True)
os.environ["WG_UAPI_FD"] = str(s.fileno())
os.execvp(sys.argv[2], sys.argv[2:]))";

TEST_F(VpnEndToEnd, AdoptedUapiSocketIsServed) {
    const std::string path = bed_->dir() + "/handed.sock";
    auto child = bed_->startInClient(
        {"python3", "-c", kHandOverUapiSocket, path, VpnTestBed::cliPath(), "vpn", "start", "Literal"});
    ASSERT_TRUE(child);
    std::string seen;
    ASSERT_TRUE(readUntil(child.value(), "Tunnel to Literal is running..", seen)) << seen;
    const std::string pid = std::to_string(child.value().pid());
    EXPECT_EQ(sh("nsenter -t " + pid + " -m ls -A /run/wireguard").output, "");
    const std::string get = sh(
        "python3 -c 'import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
        "s.sendall(b\"get=1\\n\\n\")\nprint(s.recv(65536).decode())' " + path).output;
    EXPECT_NE(get.find("endpoint=198.51.100.10:51820"), std::string::npos) << get;
    EXPECT_NE(get.find("errno=0"), std::string::npos) << get;
    interruptAndExpectCleanStop(child.value(), seen);
}

// `vpn start` fetches, then hands its tunnel to the tunnel program in the
// same process: the pid, the name and the command line stay those of the
// command started, SIGTERM stops it cleanly, and the private key was
// never written to a file on the way.
TEST_F(VpnEndToEnd, TheTunnelKeepsItsProcessAndTheKeyStaysOffDisk) {
    const std::string marker = bed_->dir() + "/before-start";
    ASSERT_EQ(sh("touch " + shellQuote(marker)).status, 0);
    std::string seen;
    ChildProcess tunnel = startTunnel("Germany", seen);
    const size_t starting = seen.find("Starting tunnel to Germany\n");
    ASSERT_NE(starting, std::string::npos) << seen;
    EXPECT_EQ(seen.find("Starting tunnel", starting + 1), std::string::npos) << seen;

    const std::string proc = "/proc/" + std::to_string(tunnel.pid());
    const std::string exe = sh("readlink " + proc + "/exe").output;
    EXPECT_TRUE(exe.ends_with("/velmora-tunnel\n")) << exe;
    EXPECT_EQ(sh("cat " + proc + "/comm").output, "velmora-cli\n");
    EXPECT_EQ(sh("tr '\\0' ' ' < " + proc + "/cmdline").output, VpnTestBed::cliPath() + " vpn start Germany ");
    // The plan's memory file is closed once read.
    EXPECT_EQ(sh("ls -l " + proc + "/fd | grep -c memfd:").output, "0\n");
    CommandResult status = bed_->runClient({"status"});
    EXPECT_NE(status.output.find("(pid " + std::to_string(tunnel.pid()) + ")"), std::string::npos) << status.output;

    // No file written since the start holds the key, as the service sent
    // it (hex) or as wg writes it (base64).
    const std::string keyFile = shellQuote(bed_->dir() + "/client.key");
    const std::string base64 = sh("tr -d '\\n' < " + keyFile).output;
    const std::string hex = sh("base64 -d " + keyFile + " | od -An -tx1 | tr -d ' \\n'").output;
    ASSERT_EQ(hex.size(), 64u) << hex;
    ASSERT_EQ(base64.size(), 44u) << base64;
    const std::string holders = sh("find /tmp /run /var/tmp /dev/shm -xdev -type f -newer " + shellQuote(marker) +
                                   " -size -8M -print0 2>/dev/null | xargs -0 -r grep -l -F -e " + shellQuote(hex) +
                                   " -e " + shellQuote(base64) + " 2>/dev/null").output;
    EXPECT_EQ(holders, "") << "files written during the run that hold the private key";

    ASSERT_EQ(::kill(tunnel.pid(), SIGTERM), 0);
    EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
    EXPECT_EQ(exitStatus(tunnel.wait()), 0) << seen;
    EXPECT_EQ(bed_->inClient(kOwnRoutes), "");
    // The client's resolv.conf, in the upper layer of its /etc, is back.
    EXPECT_EQ(sh("cat " + shellQuote(bed_->dir() + "/etc/upper/resolv.conf")).output, "nameserver 192.168.77.1\n");
    EXPECT_EQ(sh("test -e " + shellQuote(bed_->dir() + "/run/velmora-cli/tunnel.json")).status, 1);
}

class VpnWithoutDefaultRoute : public VpnEndToEnd {
    std::vector<std::string> options() const override { return {"--no-default-route"}; }
};

// A start that cannot put the tunnel's routes in place never says it
// runs: it names what is missing, undoes what it did, and ends with
// status 1.
TEST_F(VpnWithoutDefaultRoute, StartFailsAndLeavesNothingBehind) {
    auto child = bed_->startClient({"vpn", "start", "Literal"});
    ASSERT_TRUE(child) << child.message();
    std::string seen;
    const bool saidRunning = readUntil(child.value(), "is running..", seen, 60s);
    EXPECT_FALSE(saidRunning) << seen;
    if (saidRunning) ::kill(child.value().pid(), SIGINT);  // so that the failure ends
    EXPECT_EQ(exitStatus(child.value().wait()), 1) << seen;
    const size_t missing = seen.find("Not installed");
    ASSERT_NE(missing, std::string::npos) << seen;
    EXPECT_NE(seen.find("no default gateway", missing), std::string::npos) << seen;
    EXPECT_NE(seen.find("The tunnel to Literal is not started: without its routes traffic would not go through it"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("Tunnel is stopped"), std::string::npos) << seen;
    EXPECT_EQ(bed_->inClient(kOwnRoutes), "");
    EXPECT_EQ(bed_->inClient("ip link show utun 2>&1 | grep -c 'does not exist'"), "1\n");
    EXPECT_EQ(sh("test -e " + shellQuote(bed_->dir() + "/run/velmora-cli/tunnel.json")).status, 1);
}

// A point-to-point uplink: the default route names a device and no
// gateway. The host route to the server goes the same way.
class VpnOverDeviceRoute : public VpnEndToEnd {
    std::vector<std::string> options() const override { return {"--device-route", "--second-uplink"}; }
};

TEST_F(VpnOverDeviceRoute, TunnelRunsAndFollowsAnotherDeviceRoute) {
    std::string seen;
    ChildProcess tunnel = startTunnel("Literal", seen);
    EXPECT_EQ(seen.find("Not installed"), std::string::npos) << seen;
    const std::string host = bed_->inClient("ip route show 198.51.100.10/32 proto 118");
    EXPECT_NE(host.find("198.51.100.10 dev up0"), std::string::npos) << host;
    EXPECT_NE(bed_->inClient("ip route get 203.0.113.5").find("dev utun"), std::string::npos);
    ASSERT_TRUE(pingThroughTunnel("10.14.0.1")) << seen;

    // The second point-to-point uplink takes over while a ping runs
    // through the tunnel: the host route follows, and replies resume.
    auto ping = bed_->startInClient({"ping", "-n", "-i", "0.2", "-w", "60", "10.14.0.1"});
    ASSERT_TRUE(ping) << ping.message();
    std::string pings;
    ASSERT_TRUE(readUntil(ping.value(), "bytes from 10.14.0.1", pings)) << pings;
    bed_->inClient("ip route add default dev up1 metric 50 && ip link del up0");
    ASSERT_TRUE(readUntil(tunnel, "now goes via up1", seen)) << seen;
    EXPECT_EQ(seen.find("No default route"), std::string::npos) << seen;
    const std::string moved = bed_->inClient("ip route show 198.51.100.10/32 proto 118");
    EXPECT_NE(moved.find("198.51.100.10 dev up1"), std::string::npos) << moved;
    // Replies resume over the new uplink: the running ping gets them, and
    // so does a new one (once a second until answered, at most 3 s).
    EXPECT_TRUE(readUntil(ping.value(), "bytes from 10.14.0.1", pings, 30s)) << pings;
    int status = 0;
    const std::string again = bed_->inClient("ping -n -c 1 -w 3 10.14.0.1", &status);
    EXPECT_EQ(status, 0) << again << seen;
    ::kill(ping.value().pid(), SIGINT);
    ping.value().wait();
    interruptAndExpectCleanStop(tunnel, seen);
}

class VpnWithTwoUplinks : public VpnEndToEnd {
    std::vector<std::string> options() const override { return {"--second-uplink"}; }
};

// The machine moves from one network to another while the tunnel runs:
// the host route to the server follows the default route, the session
// carries on, and a route of ours that left with its link is no error at
// the stop.
TEST_F(VpnWithTwoUplinks, TunnelFollowsTheDefaultRouteToAnotherUplink) {
    const std::string waiting =
        "No default route: traffic to the VPN server 198.51.100.10 waits until there is one";
    std::string seen;
    ChildProcess tunnel = startTunnel("Literal", seen);
    ASSERT_TRUE(pingThroughTunnel("10.14.0.1"));

    // The first uplink goes away, with its default route and our host route.
    bed_->inClient("ip link del up0");
    ASSERT_TRUE(readUntil(tunnel, waiting, seen)) << seen;
    bed_->inClient("ip route add default via 192.168.78.1 dev up1");
    ASSERT_TRUE(readUntil(tunnel, "now goes via 192.168.78.1 (up1)", seen)) << seen;
    EXPECT_NE(bed_->inClient("ip route show proto 118").find("198.51.100.10 via 192.168.78.1 dev up1"),
              std::string::npos);
    // Replies resume without a restart (ping sends once a second until
    // one is answered, for at most 3 s).
    int status = 0;
    const std::string ping = bed_->inClient("ping -n -c 1 -w 3 10.14.0.1", &status);
    EXPECT_EQ(status, 0) << ping << seen;

    // The second uplink goes too: the host route leaves with it.
    const size_t before = seen.size();
    bed_->inClient("ip link del up1");
    ASSERT_TRUE(readUntil(tunnel, waiting, seen)) << seen;
    EXPECT_EQ(seen.find(waiting, seen.find(waiting, before) + 1), std::string::npos) << "said twice\n" << seen;
    interruptAndExpectCleanStop(tunnel, seen);
    EXPECT_EQ(seen.find("Failed to remove route"), std::string::npos) << seen;
}

class VpnBesideMetricZeroDefault : public VpnEndToEnd {
    std::vector<std::string> options() const override { return {"--metric", "0"}; }
};

TEST_F(VpnBesideMetricZeroDefault, TrafficStillGoesThroughTheTunnel) {
    std::string seen;
    ChildProcess tunnel = startTunnel("Germany", seen);
    for (const char* destination : {"203.0.113.5", "8.8.8.8", "2001:db8::5"}) {
        const std::string route = bed_->inClient(std::string("ip route get ") + destination);
        EXPECT_NE(route.find("dev utun"), std::string::npos) << destination << ": " << route;
    }
    // The encrypted traffic itself keeps the old way.
    EXPECT_NE(bed_->inClient("ip route get 198.51.100.10").find("dev up0"), std::string::npos);
    EXPECT_TRUE(pingThroughTunnel("10.14.0.1"));
    interruptAndExpectCleanStop(tunnel, seen);
}

}  // namespace
}  // namespace velmora::test
