// DNS inside the tunnel through the real binary. The test bed gives the
// client an /etc of its own (an overlay; the machine's resolv.conf is never
// touched) whose resolv.conf names a resolver on the uplink side; the
// server namespace runs a second resolver on the tunnel address, answering
// differently.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/support/file_text.h"
#include "vpn_testbed_fixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPlainDnsServer = std::string(VELMORA_SOURCE_DIR) + "/testbed/dns/plain_dns_server.py";
// The client's resolv.conf before any run, with no final line feed so
// that only a byte-for-byte restore matches.
const std::string kOriginal = "# private to this test\nnameserver 192.168.77.1\noptions edns0\n# end";
constexpr const char* kName = "probe.velmora.test";
constexpr const char* kUplinkAnswer = "192.0.2.53";
constexpr const char* kTunnelAnswer = "10.99.0.53";

class TunnelDnsEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin({"wireguard-go", "wg", "tcpdump"})) return;
        ::signal(SIGINT, SIG_DFL);
        bed_ = std::make_unique<VpnTestBed>();
        ASSERT_EQ(bed_->failure(), "");

        upper_ = bed_->dir() + "/etc/upper";
        // Written through the client's /etc, as an administrator would.
        // Only into the bed's overlay, never the machine's file.
        const char* writeOriginal = "findmnt -n -o OPTIONS --mountpoint /etc | grep -q \"upperdir=$2\" && "
                                    "printf '%s' \"$1\" > /etc/resolv.conf";
        auto writer = bed_->startInClient({"sh", "-c", writeOriginal, "sh", kOriginal, upper_});
        ASSERT_TRUE(writer);
        ASSERT_EQ(exitStatus(writer.value().wait()), 0);
        ASSERT_EQ(clientResolvConf(), kOriginal);

        uplinkResolver_ = startResolver({"192.168.77.1:53"}, kUplinkAnswer);
        tunnelResolver_ = startResolver({"10.14.0.1:53", "[fd00:0:0:1::1]:53"}, kTunnelAnswer);
    }

    std::optional<ChildProcess> startResolver(const std::vector<std::string>& listen, const char* answer) {
        std::vector<std::string> argv{"python3", kPlainDnsServer, "--answer", answer};
        for (const std::string& address : listen) argv.insert(argv.end(), {"--listen", address});
        auto server = bed_->startInServer(argv);
        EXPECT_TRUE(server) << (server ? "" : server.message());
        if (!server) return std::nullopt;
        auto ready = server.value().readLine(20s);
        EXPECT_TRUE(ready && ready.value() == "ready") << (ready ? ready.value() : ready.message());
        return std::move(server.value());
    }

    static std::string read(const std::string& path) { return readFileText(path); }

    // The client's resolv.conf, read in the upper layer of its /etc
    // overlay (which holds any file a run wrote, whole).
    std::string clientResolvConf() const { return read(upper_ + "/resolv.conf"); }
    bool savedOriginalLeft() const { return fs::exists(fs::symlink_status(upper_ + "/resolv.conf.velmora-saved")); }

    ChildProcess startTunnel(const std::vector<std::string>& env, std::string& seen) const {
        std::vector<std::string> argv{"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {VpnTestBed::cliPath(), "vpn", "start", "Germany"});
        auto child = bed_->startInClient(argv);
        EXPECT_TRUE(child) << (child ? "" : child.message());
        EXPECT_TRUE(readUntil(child.value(), "Tunnel to Germany is running..", seen)) << seen;
        return std::move(child).value();
    }

    void stopAndExpectStatusZero(ChildProcess& tunnel, int signal, std::string& seen) const {
        ASSERT_EQ(::kill(tunnel.pid(), signal), 0);
        EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
        EXPECT_EQ(exitStatus(tunnel.wait()), 0) << seen;
    }

    // The first address a lookup of kName gives, run in the tunnel's
    // mount namespace or, with no tunnel, as a command of its own; both
    // see the client's /etc.
    std::string lookUp(const ChildProcess* tunnel) const {
        const std::string getent = std::string("getent ahostsv4 ") + kName;
        std::string out;
        if (tunnel) {
            out = sh("nsenter -t " + std::to_string(tunnel->pid()) + " -m -n " + getent).output;
        } else {
            auto child = bed_->startInClient({"sh", "-c", getent});
            if (!child) return child.message();
            auto line = child.value().readLine(30s);
            child.value().wait();
            out = line ? line.value() : line.message();
        }
        return out.substr(0, out.find_first_of(" \n"));
    }

    // The number of DNS packets (port 53, either transport) seen on the
    // client's uplink while `during` runs.
    int dnsPacketsOnUplinkDuring(const std::function<void()>& during) const {
        return bed_->packetsCapturedDuring({"-i", "up0", "port 53"}, during);
    }

    std::unique_ptr<VpnTestBed> bed_;
    std::string upper_;
    std::optional<ChildProcess> uplinkResolver_;
    std::optional<ChildProcess> tunnelResolver_;
};

TEST_F(TunnelDnsEndToEnd, LookupsGoThroughTheTunnelAndTheFileComesBack) {
    // Without the tunnel the lookup goes out over the uplink, and the
    // capture sees it: the check below can fail.
    std::string before;
    EXPECT_GE(dnsPacketsOnUplinkDuring([&] { before = lookUp(nullptr); }), 2);
    EXPECT_EQ(before, kUplinkAnswer);

    std::string seen;
    ChildProcess tunnel = startTunnel({}, seen);
    EXPECT_NE(seen.find("DNS through the tunnel: 10.14.0.1, fd00:0:0:1::1 (/etc/resolv.conf)"), std::string::npos)
        << seen;
    EXPECT_TRUE(savedOriginalLeft());
    EXPECT_EQ(read(upper_ + "/resolv.conf.velmora-saved"), kOriginal);
    // `status` shows what was set.
    const CommandResult report = bed_->runClient({"status"});
    EXPECT_NE(report.output.find("DNS servers: 10.14.0.1, fd00:0:0:1::1\n"), std::string::npos) << report.output;
    // The handshake first, so the lookup does not wait for it.
    int status = 1;
    for (int i = 0; i < 10 && status != 0; ++i) bed_->inClient("ping -c 1 -W 1 10.14.0.1", &status);
    ASSERT_EQ(status, 0);

    std::string during;
    EXPECT_EQ(dnsPacketsOnUplinkDuring([&] { during = lookUp(&tunnel); }), 0);
    EXPECT_EQ(during, kTunnelAnswer);

    stopAndExpectStatusZero(tunnel, SIGINT, seen);
    EXPECT_EQ(clientResolvConf(), kOriginal);
    EXPECT_FALSE(savedOriginalLeft());
    EXPECT_EQ(lookUp(nullptr), kUplinkAnswer);
}

TEST_F(TunnelDnsEndToEnd, EveryWayOfStoppingRestoresTheFile) {
    struct Way {
        const char* name;
        std::function<void(ChildProcess&)> stop;
    };
    const Way ways[] = {
        {"SIGINT", [](ChildProcess& t) { ::kill(t.pid(), SIGINT); }},
        {"SIGTERM", [](ChildProcess& t) { ::kill(t.pid(), SIGTERM); }},
        {"UAPI socket removed",
         [](ChildProcess& t) {
             sh("nsenter -t " + std::to_string(t.pid()) + " -m rm /run/wireguard/utun.sock");
         }},
        {"interface deleted under the device", [this](ChildProcess&) { bed_->inClient("ip link del utun"); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::string seen;
        ChildProcess tunnel = startTunnel({}, seen);
        EXPECT_NE(clientResolvConf(), kOriginal);
        way.stop(tunnel);
        EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
        EXPECT_EQ(exitStatus(tunnel.wait()), 0) << seen;
        EXPECT_EQ(clientResolvConf(), kOriginal);
        EXPECT_FALSE(savedOriginalLeft());
    }
}

TEST_F(TunnelDnsEndToEnd, KilledRunIsRestoredByTheNextStart) {
    std::string seen;
    ChildProcess first = startTunnel({}, seen);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.wait();
    // What the killed run leaves: its file, and the original beside it.
    EXPECT_NE(clientResolvConf().find("nameserver 10.14.0.1\n"), std::string::npos) << clientResolvConf();
    EXPECT_EQ(read(upper_ + "/resolv.conf.velmora-saved"), kOriginal);

    std::string again;
    ChildProcess second = startTunnel({}, again);
    EXPECT_NE(again.find("Restored /etc/resolv.conf from /etc/resolv.conf.velmora-saved"), std::string::npos)
        << again;
    EXPECT_NE(again.find("DNS through the tunnel: 10.14.0.1"), std::string::npos) << again;
    stopAndExpectStatusZero(second, SIGINT, again);
    EXPECT_EQ(clientResolvConf(), kOriginal);
    EXPECT_FALSE(savedOriginalLeft());
}

TEST_F(TunnelDnsEndToEnd, SwitchedOffTheMachinesDnsStaysAsItIs) {
    std::string seen;
    ChildProcess tunnel = startTunnel({"VELMORA_TUNNEL_DNS=off"}, seen);
    EXPECT_EQ(seen.find("DNS"), std::string::npos) << seen;
    EXPECT_EQ(clientResolvConf(), kOriginal);
    EXPECT_FALSE(savedOriginalLeft());
    EXPECT_EQ(lookUp(&tunnel), kUplinkAnswer);
    const CommandResult report = bed_->runClient({"status"});
    EXPECT_NE(report.output.find("DNS servers: none set\n"), std::string::npos) << report.output;
    stopAndExpectStatusZero(tunnel, SIGINT, seen);
    EXPECT_EQ(clientResolvConf(), kOriginal);
}

TEST_F(TunnelDnsEndToEnd, MalformedSettingIsAClearError) {
    auto run =
        bed_->startInClient({"env", "VELMORA_TUNNEL_DNS=maybe", VpnTestBed::cliPath(), "vpn", "start", "Germany"});
    ASSERT_TRUE(run);
    std::string seen;
    EXPECT_TRUE(readUntil(run.value(), "VELMORA_TUNNEL_DNS", seen)) << seen;
    EXPECT_EQ(exitStatus(run.value().wait()), 1) << seen;
    EXPECT_EQ(clientResolvConf(), kOriginal);
}

}  // namespace
}  // namespace velmora::test
