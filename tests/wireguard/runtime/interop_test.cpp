// Our device (velmora-wg) in namespace A against Debian's wireguard-go in
// namespace B over a veth pair, driven with stock `wg`: handshakes both
// ways, IPv4/IPv6 traffic, bulk TCP, roaming, wrong keys, replays, `wg show`,
// and the process lifecycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "netns_fixture.h"
#include "test_packets.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!requireNetAdmin()) return;
    }
    std::unique_ptr<DevicePairTopology> topo;
    void start(bool endpointOnA = true, bool endpointOnB = true) {
        topo = std::make_unique<DevicePairTopology>(velmoraWg(), "wireguard-go");
        ASSERT_TRUE(topo->configure(endpointOnA, endpointOnB)) << topo->why;
    }
    DeviceProcess& ours() { return *topo->devA; }
    DeviceProcess& theirs() { return *topo->devB; }
};

TEST_F(Interop, OursInitiatesThenTrafficFlowsBothWaysOverIpv4AndIpv6) {
    start();
    EXPECT_TRUE(pings(ours(), "10.66.0.2")) << ours().child().output();
    EXPECT_NE(peerField(theirs(), "latest-handshakes", topo->keysA->publicBase64), "0");
    EXPECT_NE(peerField(ours(), "latest-handshakes", topo->keysB->publicBase64), "0");
    EXPECT_TRUE(pings(ours(), "fd66::2"));
    EXPECT_TRUE(pings(theirs(), "10.66.0.1"));
    EXPECT_TRUE(pings(theirs(), "fd66::1"));
}

TEST_F(Interop, WireguardGoInitiatesAndOursResponds) {
    // Only B knows where A is: A must learn B's endpoint from the handshake.
    start(/*endpointOnA=*/false, /*endpointOnB=*/true);
    EXPECT_TRUE(pings(theirs(), "10.66.0.1")) << ours().child().output();
    EXPECT_NE(peerField(theirs(), "latest-handshakes", topo->keysA->publicBase64), "0");
    EXPECT_EQ(peerField(ours(), "endpoints", topo->keysB->publicBase64), "192.168.241.2:51820");
    EXPECT_TRUE(pings(ours(), "fd66::2"));
}

TEST_F(Interop, BulkTcpTransferBothDirections) {
    start();
    for (const char* direction : {"", "-R"}) {
        auto server = ChildProcess::start(topo->b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
        ASSERT_TRUE(server) << server.message();
        std::this_thread::sleep_for(300ms);
        auto r = ours().run(std::string("iperf3 -c 10.66.0.2 -n 64M --connect-timeout 5000 ") + direction);
        EXPECT_EQ(r.status, 0) << direction << "\n" << r.output << ours().child().output();
        server.value().waitExit(5s);
    }
}

// An application's UDP_SEGMENT sends (as QUIC stacks make them) reach our
// device as one super-segment each: ethtool shows the offload on, so the
// device's own split is what delivers every datagram, whole and in its
// own UDP packet, to the other end, over IPv4 and IPv6. The other way,
// our device writes runs of the datagrams it opens to TUN as one UDP
// super-segment, which the kernel splits again for the receiving socket.
TEST_F(Interop, UdpSegmentedSendsArriveAsSeparateDatagrams) {
    start();
    auto features = ours().run("ethtool -k wg0");
    ASSERT_EQ(features.status, 0) << features.output;
    EXPECT_NE(features.output.find("tx-udp-segmentation: on"), std::string::npos) << features.output;

    // Each send: 3 datagrams of 1200 bytes and one of 77, every byte of a
    // datagram the same value (its send and place), 5 sends.
    const std::string receiver = R"(import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM); s.bind((sys.argv[1], 4433)); s.settimeout(10)
print("ready", flush=True)
seen = []
while len(seen) < 20:
    data = s.recv(65535)
    if len(set(data)) != 1 or len(data) != (77 if data[0] % 4 == 3 else 1200):
        print("bad", len(data), flush=True); sys.exit(1)
    seen.append(data[0])
print("got", sorted(seen) == list(range(20)), flush=True)
)";
    const std::string sender = R"(import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_UDP, 103, 1200)
for m in range(5):
    s.sendto(b"".join(bytes([m * 4 + i]) * (77 if i == 3 else 1200) for i in range(4)), (sys.argv[1], 4433))
)";
    const std::string dir = "/tmp/" + uniqueName("wgrt-uso-");
    ASSERT_EQ(sh("mkdir -p " + dir).status, 0);
    std::ofstream(dir + "/receiver.py") << receiver;
    std::ofstream(dir + "/sender.py") << sender;
    struct Way {
        DeviceProcess& from;
        const Netns& to;
        const char* address;
    };
    for (const Way& way : {Way{ours(), topo->b, "10.66.0.2"}, Way{ours(), topo->b, "fd66::2"},
                           Way{theirs(), topo->a, "10.66.0.1"}, Way{theirs(), topo->a, "fd66::1"}}) {
        auto rx = ChildProcess::start(way.to.exec({"/usr/bin/python3", dir + "/receiver.py", way.address}),
                                      ChildOutput::Logged);
        ASSERT_TRUE(rx) << rx.message();
        for (int i = 0; i < 100 && rx.value().output().find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        auto sent = way.from.run("/usr/bin/python3 " + dir + "/sender.py " + way.address);
        EXPECT_EQ(sent.status, 0) << sent.output;
        rx.value().waitExit(15s);
        EXPECT_NE(rx.value().output().find("got True"), std::string::npos)
            << way.address << ": " << rx.value().output() << ours().child().output();
    }
    sh("rm -rf " + dir);
}

TEST_F(Interop, BulkTcpCrossesAnOuterLinkNarrowerThanTheTunnelMtu) {
    // Our datagrams (1452 bytes of UDP payload for full packets) exceed the
    // 1300-byte veth: the kernel fragments single datagrams but refuses
    // GSO messages, which then go one datagram at a time.
    start();
    ASSERT_EQ(topo->a.run("ip link set veth0 mtu 1300").status, 0);
    ASSERT_EQ(topo->b.run("ip link set veth0 mtu 1300").status, 0);
    auto server = ChildProcess::start(topo->b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
    ASSERT_TRUE(server) << server.message();
    std::this_thread::sleep_for(300ms);
    auto r = ours().run("timeout 60 iperf3 -c 10.66.0.2 -n 32M --connect-timeout 5000");
    EXPECT_EQ(r.status, 0) << r.output << ours().child().output();
    server.value().waitExit(5s);
}

TEST_F(Interop, EndpointRoamsToTheLatestAuthenticatedSource) {
    start();
    ASSERT_TRUE(pings(ours(), "10.66.0.2"));
    // wireguard-go moves to another port: our side follows its next packet.
    ASSERT_EQ(theirs().run("wg set wg0 listen-port 51830").status, 0);
    EXPECT_TRUE(pings(theirs(), "10.66.0.1"));
    EXPECT_EQ(peerField(ours(), "endpoints", topo->keysB->publicBase64), "192.168.241.2:51830");
    // We move: wireguard-go follows ours.
    ASSERT_EQ(ours().run("wg set wg0 listen-port 51831").status, 0);
    EXPECT_TRUE(pings(ours(), "10.66.0.2"));
    EXPECT_EQ(peerField(theirs(), "endpoints", topo->keysA->publicBase64), "192.168.241.1:51831");
}

TEST_F(Interop, PeerWithTheWrongKeyIsIgnoredEitherWay) {
    // Each side in turn believes in a wrong public key for the other; the
    // other side then never completes a handshake nor passes traffic.
    for (bool oursHasWrongKey : {true, false}) {
        SCOPED_TRACE(oursHasWrongKey ? "ours holds a wrong key" : "wireguard-go holds a wrong key");
        start();
        DeviceProcess& fooled = oursHasWrongKey ? ours() : theirs();
        DeviceProcess& other = oursHasWrongKey ? theirs() : ours();
        const std::string realKey = oursHasWrongKey ? topo->keysB->publicBase64 : topo->keysA->publicBase64;
        const std::string target = oursHasWrongKey ? "10.66.0.1" : "10.66.0.2";  // the fooled side's peer
        const std::string fooledTarget = oursHasWrongKey ? "10.66.0.2" : "10.66.0.1";
        auto stranger = makeKeyPair();
        ASSERT_EQ(fooled.run("wg set wg0 peer " + realKey + " remove peer " + stranger.publicBase64 +
                             " allowed-ips " + fooledTarget + "/32 endpoint 192.168.241." +
                             (oursHasWrongKey ? "2" : "1") + ":51820")
                      .status,
                  0);
        // The other side initiates toward the fooled one and gets nothing back.
        EXPECT_FALSE(pings(other, target, 2));
        const std::string fooledKey = oursHasWrongKey ? topo->keysA->publicBase64 : topo->keysB->publicBase64;
        EXPECT_EQ(peerField(other, "latest-handshakes", fooledKey), "0");
        auto transfer = peerField(other, "transfer", fooledKey);
        EXPECT_TRUE(transfer.starts_with("0\t")) << "bytes received from a peer with the wrong key: " << transfer;
        topo.reset();
    }
}

TEST_F(Interop, ReplayedDatagramsFromThePeerAreIgnored) {
    start();
    // A relay in B duplicates every datagram wireguard-go sends to us: each
    // of our ping's replies arrives twice at the WireGuard level.
    std::string relay = "/tmp/" + uniqueName("wgrt-relay-") + ".py";
    std::ofstream(relay) << R"(import socket, select
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); front.bind(("192.168.241.2", 51999))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); back.bind(("127.0.0.1", 0))
client = None
while True:
    r, _, _ = select.select([front, back], [], [])
    if front in r:
        data, client = front.recvfrom(65535); back.sendto(data, ("127.0.0.1", 51820))
    if back in r:
        data, _ = back.recvfrom(65535)
        if client: front.sendto(data, client); front.sendto(data, client)
)";
    auto relayProcess = ChildProcess::start(topo->b.exec({"/usr/bin/python3", relay}), ChildOutput::Logged);
    ASSERT_TRUE(relayProcess) << relayProcess.message();
    for (int i = 0; i < 100 && topo->b.run("ss -uln | grep -q :51999").status != 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ours().run("wg set wg0 peer " + topo->keysB->publicBase64 + " endpoint 192.168.241.2:51999").status, 0);
    auto r = ours().run("ping -c 10 -i 0.2 -W 3 10.66.0.2");
    ::unlink(relay.c_str());
    EXPECT_EQ(r.status, 0) << r.output << relayProcess.value().output();
    EXPECT_EQ(r.output.find("DUP!"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" 0% packet loss"), std::string::npos) << r.output;
}

TEST_F(Interop, WgShowDescribesOurDevice) {
    start();
    ASSERT_TRUE(pings(ours(), "10.66.0.2"));
    auto show = ours().run("wg show wg0");
    ASSERT_EQ(show.status, 0) << show.output;
    for (const std::string& line : std::vector<std::string>{"interface: wg0", "  public key: " + topo->keysA->publicBase64, "  private key: (hidden)",
          "  listening port: 51820", "peer: " + topo->keysB->publicBase64, "  endpoint: 192.168.241.2:51820",
          "  allowed ips: 10.66.0.2/32, fd66::2/128"})
        EXPECT_NE(show.output.find(line + "\n"), std::string::npos) << line << "\n" << show.output;
    EXPECT_TRUE(std::regex_search(show.output, std::regex("latest handshake: (Now|.* ago)\n"))) << show.output;
    EXPECT_TRUE(std::regex_search(show.output, std::regex(R"(transfer: [0-9.]+ [KMG]?i?B received, [0-9.]+ [KMG]?i?B sent)")))
        << show.output;

    // showconf and setconf round-trip through our UAPI.
    auto conf = ours().run("wg showconf wg0 > /tmp/wgrt-conf-$$ && wg setconf wg0 /tmp/wgrt-conf-$$ && "
                           "wg showconf wg0 | diff - /tmp/wgrt-conf-$$; rc=$?; rm -f /tmp/wgrt-conf-$$; exit $rc");
    EXPECT_EQ(conf.status, 0) << conf.output;
    EXPECT_TRUE(pings(ours(), "10.66.0.2"));
}

struct LifecycleCase {
    const char* name;
    const char* action;  // "SIGINT", "SIGTERM", "linkdel", "rmsock"
};

class Lifecycle : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(Lifecycle, EndsTheProcessAndLeavesNothingBehind) {
    if (!requireNetAdmin()) return;
    Netns ns("wgrtL");
    ASSERT_EQ(ns.failure(), "");
    DeviceProcess dev(ns, velmoraWg());
    ASSERT_TRUE(dev.waitReady()) << dev.output();
    ASSERT_EQ(ns.run("ip link set wg0 up").status, 0);
    std::string action = GetParam().action;
    if (action == "SIGINT") dev.child().signal(SIGINT);
    else if (action == "SIGTERM") dev.child().signal(SIGTERM);
    else if (action == "linkdel") ASSERT_EQ(ns.run("ip link del wg0").status, 0);
    else ASSERT_EQ(::unlink(dev.socketPath().c_str()), 0);
    auto status = dev.child().waitExit(5s);
    ASSERT_TRUE(status) << "still running after " << action;
    EXPECT_EQ(*status, 0) << dev.child().output();
    EXPECT_NE(ns.run("ip link show wg0").status, 0) << "interface left behind";
    EXPECT_NE(::access(dev.socketPath().c_str(), F_OK), 0) << "socket file left behind";
}

INSTANTIATE_TEST_SUITE_P(Ways, Lifecycle,
                         ::testing::Values(LifecycleCase{"sigint", "SIGINT"}, LifecycleCase{"sigterm", "SIGTERM"},
                                           LifecycleCase{"linkdel", "linkdel"}, LifecycleCase{"rmsock", "rmsock"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each library our device can seal data messages with works against
// wireguard-go both ways, IPv4 and bulk TCP; the device says which one it
// uses, and only the OpenSSL one maps libcrypto.
class InteropCipher : public ::testing::TestWithParam<std::string> {};

TEST_P(InteropCipher, ForcedLibraryCarriesTrafficAndIsTheOnlyOneMapped) {
    if (!requireNetAdmin()) return;
    const std::string library = GetParam();
    DevicePairTopology topo(velmoraWg(), "wireguard-go", "LOG_LEVEL=verbose VELMORA_WG_CIPHER=" + library);
    ASSERT_TRUE(topo.configure()) << topo.why;
    DeviceProcess& ours = *topo.devA;
    EXPECT_TRUE(pings(ours, "10.66.0.2")) << ours.output();
    EXPECT_TRUE(pings(*topo.devB, "fd66::1"));
    for (const char* direction : {"", "-R"}) {
        auto server = ChildProcess::start(topo.b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
        ASSERT_TRUE(server) << server.message();
        std::this_thread::sleep_for(300ms);
        auto r = ours.run(std::string("iperf3 -c 10.66.0.2 -n 16M --connect-timeout 5000 ") + direction);
        EXPECT_EQ(r.status, 0) << direction << "\n" << r.output;
        server.value().waitExit(5s);
    }
    const std::string said = library == "openssl" ? "OpenSSL" : "libgcrypt";
    EXPECT_NE(ours.output().find("Data messages on " + said + " (VELMORA_WG_CIPHER=" + library + ")"),
              std::string::npos)
        << ours.output();
    std::ifstream maps("/proc/" + std::to_string(ours.child().pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_NE(mapped.find("velmora-wg"), std::string::npos) << "not the device's own process";
    EXPECT_EQ(mapped.find("/libcrypto.so") != std::string::npos, library == "openssl") << mapped;
}

INSTANTIATE_TEST_SUITE_P(Libraries, InteropCipher, ::testing::Values("libgcrypt", "openssl"),
                         [](const auto& info) { return info.param; });

// A malformed cipher setting is refused, naming the variable, before
// anything is created.
TEST(LifecycleCipherSetting, MalformedValueIsRefusedBeforeTheInterfaceExists) {
    if (!requireNetAdmin()) return;
    Netns ns("wgrtC");
    ASSERT_EQ(ns.failure(), "");
    auto started = ChildProcess::start(ns.exec({"env", "VELMORA_WG_CIPHER=chacha", velmoraWg(), "-f", "wg0"}),
                                       ChildOutput::Logged);
    ASSERT_TRUE(started) << started.message();
    auto status = started.value().waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(started.value().output().find("cannot start: VELMORA_WG_CIPHER: \"chacha\" is none of auto, libgcrypt, "
                                            "openssl"),
              std::string::npos)
        << started.value().output();
    EXPECT_NE(ns.run("ip link show wg0").status, 0) << "the interface was created";
}

// A crypto library in FIPS mode refuses BLAKE2s and ChaCha20: the device
// says so and exits 1 before it creates anything, rather than failing at
// the first handshake.
TEST(LifecycleFipsMode, IsRefusedBeforeTheInterfaceExists) {
    if (!requireNetAdmin()) return;
    Netns ns("wgrtF");
    ASSERT_EQ(ns.failure(), "");
    auto started = ChildProcess::start(ns.exec({"env", "LIBGCRYPT_FORCE_FIPS_MODE=1", velmoraWg(), "-f", "wg0"}),
                                       ChildOutput::Logged);
    ASSERT_TRUE(started) << started.message();
    auto status = started.value().waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(started.value().output().find("cannot start: libgcrypt runs in FIPS mode"), std::string::npos)
        << started.value().output();
    EXPECT_NE(ns.run("ip link show wg0").status, 0) << "the interface was created";
}

TEST(LifecycleSecondInstance, IsRefusedWithExitStatusOne) {
    if (!requireNetAdmin()) return;
    Netns ns("wgrtS");
    ASSERT_EQ(ns.failure(), "");
    DeviceProcess first(ns, velmoraWg());
    ASSERT_TRUE(first.waitReady()) << first.output();
    auto started = ChildProcess::start(ns.exec({velmoraWg(), "-f", "wg0"}), ChildOutput::Logged);
    ASSERT_TRUE(started) << started.message();
    ChildProcess& second = started.value();
    auto status = second.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(second.output().find("ERROR: (wg0) "), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("Failed to create TUN device: "), std::string::npos) << second.output();
    EXPECT_TRUE(first.child().running());
}

TEST(LifecycleAdoption, RunsOnHandedOverTunAndUapiDescriptors) {
    if (!requireNetAdmin()) return;
    Netns ns("wgrtF");
    ASSERT_EQ(ns.failure(), "");
    std::string runDir = "/tmp/" + uniqueName("wgrt-adopt-");
    ::mkdir(runDir.c_str(), 0700);
    std::string sock = runDir + "/handed.sock";
    // A supervisor opens both descriptors and execs the device with them.
    std::string script = "import fcntl, os, socket, struct, sys\n"
                         "tun = os.open('/dev/net/tun', os.O_RDWR)\n"
                         "fcntl.ioctl(tun, 0x400454ca, struct.pack('16sH', b'wgadopt', 0x0001 | 0x1000))\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.bind('" + sock + "'); s.listen(4)\n"
                         "os.set_inheritable(tun, True); os.set_inheritable(s.fileno(), True)\n"
                         "os.environ['WG_TUN_FD'] = str(tun); os.environ['WG_UAPI_FD'] = str(s.fileno())\n"
                         "os.execv(sys.argv[1], [sys.argv[1], '-f', 'ignored0'])\n";
    std::string scriptPath = runDir + "/supervisor.py";
    std::ofstream(scriptPath) << script;
    auto started = ChildProcess::start(ns.exec({"/usr/bin/python3", scriptPath, velmoraWg()}), ChildOutput::Logged);
    ASSERT_TRUE(started) << started.message();
    ChildProcess& dev = started.value();
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(50ms);
        // `wg` looks for /var/run/wireguard/<name>.sock; talk to the handed socket directly.
        auto r = sh("printf 'get=1\\n\\n' | timeout 2 /usr/bin/python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX); "
                    "s.connect('" + sock + "'); s.sendall(sys.stdin.buffer.read()); print(s.recv(4096).decode())\"");
        up = r.output.find("errno=0") != std::string::npos;
    }
    EXPECT_TRUE(up) << dev.output();
    EXPECT_EQ(ns.run("ip link show wgadopt | grep -q \"mtu 1420\"").status, 0) << "adopted TUN not at MTU 1420";
    EXPECT_NE(::access("/var/run/wireguard/ignored0.sock", F_OK), 0) << "a socket file was created despite WG_UAPI_FD";
    dev.signal(SIGTERM);
    auto status = dev.waitExit(5s);
    EXPECT_TRUE(status && *status == 0) << dev.output();
    sh("rm -rf " + runDir);
}

}  // namespace
}  // namespace velmora::wg::test
