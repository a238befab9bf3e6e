// DNS inside the tunnel through the real binary. The test bed gives the
// client an /etc of its own (an overlay; the machine's resolv.conf is never
// touched) whose resolv.conf names a resolver on the uplink side; the
// server namespace runs a second resolver on the tunnel address, answering
// differently.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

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
        bed_ = std::make_unique<VpnTestBed>(bedOptions());
        ASSERT_EQ(bed_->failure(), "");

        upper_ = bed_->dir() + "/etc/upper";
        uplinkResolver_ = startResolver({"192.168.77.1:53"}, kUplinkAnswer);
        tunnelResolver_ = startResolver({"10.14.0.1:53", "[fd00:0:0:1::1]:53"}, kTunnelAnswer);
        writeOriginal();
    }
    virtual std::vector<std::string> bedOptions() const { return {}; }

    // The client's resolv.conf before any run: a file of its own.
    virtual void writeOriginal() {
        // Written through the client's /etc, as an administrator would.
        // Only into the bed's overlay, never the machine's file.
        const char* script = "findmnt -n -o OPTIONS --mountpoint /etc | grep -q \"upperdir=$2\" && "
                             "printf '%s' \"$1\" > /etc/resolv.conf";
        auto writer = bed_->startInClient({"sh", "-c", script, "sh", kOriginal, upper_});
        ASSERT_TRUE(writer);
        ASSERT_EQ(exitStatus(writer.value().wait()), 0);
        ASSERT_EQ(clientResolvConf(), kOriginal);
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
    bool stateFileLeft() const { return fs::exists(bed_->dir() + "/run/velmora-cli/tunnel.json"); }
    // The host route to the server, as `ip route` lists it (empty when gone).
    std::string hostRoute() const { return bed_->inClient("ip route show 198.51.100.10"); }
    // Runs `script` with sh in the client's namespaces (its /etc).
    void inClientEtc(const std::string& script) const {
        auto child = bed_->startInClient({"sh", "-c", script});
        ASSERT_TRUE(child);
        ASSERT_EQ(exitStatus(child.value().wait()), 0) << script;
    }
    // Waits (generously) until the client's resolv.conf satisfies `test`.
    bool resolvConfBecomes(const std::function<bool(const std::string&)>& test) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!test(clientResolvConf())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    static bool isTunnelFile(const std::string& text) { return text.find("nameserver 10.14.0.1\n") != std::string::npos; }

    // The program starts as from a terminal: the ending signals at their
    // defaults (the bed's launcher ignores SIGPIPE). `prefix` runs the
    // command, e.g. setpriv with its options.
    ChildProcess startTunnel(const std::vector<std::string>& env, std::string& seen,
                             const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"env", "--default-signal=HUP,QUIT,PIPE"});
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
    std::string lookUp(const ChildProcess* tunnel, const std::string& name = kName) const {
        const std::string getent = "getent ahostsv4 " + name;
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
        // A closed terminal or a lost SSH session.
        {"SIGHUP", [](ChildProcess& t) { ::kill(t.pid(), SIGHUP); }},
        {"SIGQUIT", [](ChildProcess& t) { ::kill(t.pid(), SIGQUIT); }},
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
        EXPECT_TRUE(stateFileLeft());
        EXPECT_NE(hostRoute(), "");
        way.stop(tunnel);
        EXPECT_TRUE(readUntil(tunnel, "Tunnel is stopped", seen)) << seen;
        EXPECT_EQ(exitStatus(tunnel.wait()), 0) << seen;
        EXPECT_EQ(clientResolvConf(), kOriginal);
        EXPECT_FALSE(savedOriginalLeft());
        EXPECT_FALSE(stateFileLeft());
        EXPECT_EQ(hostRoute(), "");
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

// The reader of the output goes away (a closed pipe): the run neither dies
// at its next line nor skips its teardown.
TEST_F(TunnelDnsEndToEnd, ClosedOutputNeverEndsTheRun) {
    // sed stops reading at the running line; the tunnel's pid and its exit
    // status come on the test's own pipe.
    const char* script = "mkfifo \"$1/out\" || exit 1; "
                         "env --default-signal=HUP,QUIT,PIPE \"$0\" vpn start Germany > \"$1/out\" 2>&1 & "
                         "echo \"pid $!\"; sed '/is running/q' < \"$1/out\"; wait $!; echo \"status $?\"";
    auto started = bed_->startInClient({"sh", "-c", script, VpnTestBed::cliPath(), bed_->dir()});
    ASSERT_TRUE(started);
    ChildProcess& run = started.value();
    std::string seen;
    ASSERT_TRUE(readUntil(run, "pid ", seen)) << seen;
    const pid_t pid = std::stoi(seen.substr(seen.rfind("pid ") + 4));
    ASSERT_TRUE(readUntil(run, "Tunnel to Germany is running..", seen)) << seen;

    // Lines written meanwhile (a renewed lease is one) find no reader.
    inClientEtc("printf 'nameserver 192.168.77.1\\n' > /etc/resolv.conf.lease && mv -f /etc/resolv.conf.lease /etc/resolv.conf");
    EXPECT_TRUE(resolvConfBecomes(isTunnelFile)) << clientResolvConf();
    EXPECT_EQ(::kill(pid, 0), 0) << "the run ended";

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_TRUE(readUntil(run, "status ", seen, 60s)) << seen;
    EXPECT_NE(seen.find("status 0\n"), std::string::npos) << seen;
    EXPECT_EQ(clientResolvConf(), "nameserver 192.168.77.1\n");
    EXPECT_FALSE(savedOriginalLeft());
    EXPECT_FALSE(stateFileLeft());
    EXPECT_EQ(hostRoute(), "");
}

// One tunnel at a time: a second start while one runs changes nothing,
// not even the running tunnel's resolv.conf, and says why in one line.
TEST_F(TunnelDnsEndToEnd, SecondStartChangesNothing) {
    std::string seen;
    ChildProcess tunnel = startTunnel({}, seen);
    const std::string during = clientResolvConf();
    ASSERT_TRUE(isTunnelFile(during)) << during;

    const CommandResult second = bed_->runClient({"vpn", "start", "Germany"});
    EXPECT_EQ(second.status, 1) << second.output;
    const std::regex oneLine("^[0-9/]{10} [0-9:]{8} A tunnel is already running \\(Germany, pid " +
                             std::to_string(tunnel.pid()) + "\\): stop it first\n$");
    EXPECT_TRUE(std::regex_match(second.output, oneLine)) << second.output;
    EXPECT_EQ(clientResolvConf(), during);
    EXPECT_EQ(read(upper_ + "/resolv.conf.velmora-saved"), kOriginal);
    const CommandResult report = bed_->runClient({"status"});
    EXPECT_NE(report.output.find("Tunnel to Germany is running (pid " + std::to_string(tunnel.pid()) + ")"),
              std::string::npos) << report.output;

    stopAndExpectStatusZero(tunnel, SIGINT, seen);
    EXPECT_EQ(seen.find("Left /etc/resolv.conf"), std::string::npos) << seen;
    EXPECT_EQ(clientResolvConf(), kOriginal);
    EXPECT_FALSE(savedOriginalLeft());
    // The lock went with the run: the next start runs.
    ChildProcess next = startTunnel({}, seen);
    stopAndExpectStatusZero(next, SIGINT, seen);
}

// A DHCP client renews its lease while the tunnel runs: lookups stay in the
// tunnel, and the stop brings back the lease's file, the machine's newest.
TEST_F(TunnelDnsEndToEnd, ReplacementDuringTheRunIsKeptForTheStop) {
    std::string seen;
    ChildProcess tunnel = startTunnel({}, seen);
    const std::string lease = "# renewed lease\nnameserver 192.168.77.1\n";
    inClientEtc("printf '" + lease.substr(0, lease.size() - 1) + "\\n' > /etc/resolv.conf.lease && "
                "mv -f /etc/resolv.conf.lease /etc/resolv.conf");
    EXPECT_TRUE(readUntil(tunnel, "replaced /etc/resolv.conf while the tunnel runs", seen)) << seen;
    EXPECT_TRUE(resolvConfBecomes(isTunnelFile)) << clientResolvConf();
    EXPECT_EQ(read(upper_ + "/resolv.conf.velmora-saved"), lease);
    int status = 1;
    for (int i = 0; i < 10 && status != 0; ++i) bed_->inClient("ping -c 1 -W 1 10.14.0.1", &status);
    EXPECT_EQ(lookUp(&tunnel), kTunnelAnswer);

    stopAndExpectStatusZero(tunnel, SIGINT, seen);
    EXPECT_EQ(clientResolvConf(), lease);
    EXPECT_FALSE(savedOriginalLeft());
}

// What a killed run can leave besides a live swap; in both cases the next
// start sets the tunnel's DNS as usual.
TEST_F(TunnelDnsEndToEnd, LeftoversOfAKilledRunDoNotSwitchTunnelDnsOff) {
    // Killed between keeping the original's second name and the rename.
    inClientEtc("ln /etc/resolv.conf /etc/resolv.conf.velmora-saved");
    std::string seen;
    ChildProcess first = startTunnel({}, seen);
    EXPECT_NE(seen.find("DNS through the tunnel: 10.14.0.1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Left /etc/resolv.conf"), std::string::npos) << seen;
    EXPECT_EQ(read(upper_ + "/resolv.conf.velmora-saved"), kOriginal);

    // Killed, then the machine moved on: a DHCP client wrote its own file.
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.wait();
    inClientEtc("printf 'nameserver 192.168.77.1\\n' > /etc/resolv.conf.lease && mv -f /etc/resolv.conf.lease /etc/resolv.conf");
    std::string again;
    ChildProcess second = startTunnel({}, again);
    EXPECT_NE(again.find("Moved /etc/resolv.conf.velmora-saved, left by a run that did not stop, to "
                         "/etc/resolv.conf.velmora-saved."),
              std::string::npos) << again;
    EXPECT_NE(again.find("DNS through the tunnel: 10.14.0.1"), std::string::npos) << again;
    EXPECT_TRUE(isTunnelFile(clientResolvConf())) << clientResolvConf();
    stopAndExpectStatusZero(second, SIGINT, again);
    EXPECT_EQ(clientResolvConf(), "nameserver 192.168.77.1\n");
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

// Where scripts/setup.sh unpacks Debian's systemd-resolved (never
// installed: it would take over the machine's resolv.conf).
std::string resolvedRoot() {
    const char* root = std::getenv("VELMORA_RESOLVED_ROOT");
    return root && *root ? root : "/opt/velmora-testbed/systemd-resolved";
}

// A real systemd-resolved manages the client's DNS: /etc/resolv.conf is a
// symbolic link to its stub's file, and up0 has 192.168.77.1 as its server.
class TunnelDnsThroughResolved : public TunnelDnsEndToEnd {
protected:
    void SetUp() override {
        if (::access((resolvedRoot() + "/lib/systemd/systemd-resolved").c_str(), X_OK) != 0)
            GTEST_SKIP() << "needs systemd-resolved unpacked in " << resolvedRoot() << " (scripts/setup.sh)";
        if (!requireNetAdmin({"setpriv"})) return;
        TunnelDnsEndToEnd::SetUp();
    }
    std::vector<std::string> bedOptions() const override { return {"--resolved", resolvedRoot()}; }
    void writeOriginal() override { ASSERT_EQ(stubLink(), kStubTarget); }

    // The target of the client's /etc/resolv.conf; "" when it is no link.
    std::string stubLink() const {
        std::error_code error;
        const fs::path target = fs::read_symlink(upper_ + "/resolv.conf", error);
        return error ? "" : target.string();
    }
    // resolvectl's view of a link, in the client.
    std::string resolvectl(const std::string& args) const {
        auto child = bed_->startInClient({"sh", "-c", resolvedRoot() + "/usr/bin/resolvectl " + args});
        if (!child) return child.message();
        std::string out;
        while (auto line = child.value().readLine(30s)) out += line.value() + "\n";
        child.value().wait();
        return out;
    }

    static constexpr const char* kStubTarget = "../run/systemd/resolve/stub-resolv.conf";
};

TEST_F(TunnelDnsThroughResolved, ServersGoToResolvedAndTheStubLinkStays) {
    struct Way {
        const char* name;
        std::vector<std::string> prefix;
    };
    // The second as the boot-time unit runs it: CAP_NET_ADMIN alone.
    const Way ways[] = {
        {"all capabilities", {}},
        {"the unit's bounding set", {"setpriv", "--bounding-set", "-all,+net_admin", "--"}},
    };
    int round = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string tag = "r" + std::to_string(++round);
        // Without the tunnel the stub asks the uplink's server.
        std::string before;
        EXPECT_GE(dnsPacketsOnUplinkDuring([&] { before = lookUp(nullptr, tag + ".before." + kName); }), 1);
        EXPECT_EQ(before, kUplinkAnswer);

        std::string seen;
        ChildProcess tunnel = startTunnel({}, seen, way.prefix);
        EXPECT_NE(seen.find("DNS through the tunnel: 10.14.0.1, fd00:0:0:1::1 (systemd-resolved, link utun)"),
                  std::string::npos)
            << seen;
        EXPECT_EQ(stubLink(), kStubTarget);
        EXPECT_FALSE(savedOriginalLeft());
        const std::string link = resolvectl("status utun");
        EXPECT_NE(link.find("DNS Servers: 10.14.0.1 fd00:0:0:1::1"), std::string::npos) << link;
        EXPECT_NE(link.find("DNS Domain: ~."), std::string::npos) << link;
        int status = 1;
        for (int i = 0; i < 10 && status != 0; ++i) bed_->inClient("ping -c 1 -W 1 10.14.0.1", &status);
        ASSERT_EQ(status, 0);

        std::string during;
        EXPECT_EQ(dnsPacketsOnUplinkDuring([&] { during = lookUp(&tunnel, tag + ".during." + kName); }), 0);
        EXPECT_EQ(during, kTunnelAnswer);
        EXPECT_EQ(stubLink(), kStubTarget);

        stopAndExpectStatusZero(tunnel, SIGINT, seen);
        EXPECT_EQ(stubLink(), kStubTarget);
        EXPECT_FALSE(savedOriginalLeft());
        EXPECT_EQ(resolvectl("status utun").find("10.14.0.1"), std::string::npos);
        std::string after;
        EXPECT_GE(dnsPacketsOnUplinkDuring([&] { after = lookUp(nullptr, tag + ".after." + kName); }), 1);
        EXPECT_EQ(after, kUplinkAnswer);
    }
}

}  // namespace
}  // namespace velmora::test
