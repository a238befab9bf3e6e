/*
 * Runs the commands behind the WireGuard interop tests: it starts device programs in network
 * namespaces, links two of them, configures them as peers and reads back what they and the kernel
 * report. A topology first joins its namespaces and starts both programs; configure() then waits
 * for their sockets before `wg` can talk to them. The later helpers go through
 * DeviceProcess::run(), which enters the namespaces of the running child, or through Netns::run()
 * for the outer side. Failures come back as a status, -1, an empty string or a reason text rather
 * than as exceptions.
 */
#include "netns_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_packets.h"

namespace velmora::wg::test {

DeviceProcess::DeviceProcess(const Netns& ns, const std::string& program, const std::string& env)
    : runDir_("/tmp/" + uniqueName("wgrt-run-")) {
    ::mkdir(runDir_.c_str(), 0700);
    // The bind mount happens inside the mount namespace made by `unshare -m`, so two devices can
    // both use /var/run/wireguard/wg0.sock without meeting. `exec` replaces the shell, leaving
    // none between the child and the program, and `env` with no assignments just runs the program.
    std::string script = "mkdir -p /var/run/wireguard && mount --bind " + runDir_ + " /var/run/wireguard && exec env " +
                         (env.empty() ? std::string() : env + " ") + program + " -f " + kIfName;
    child_ = ChildProcess::start(ns.exec({"unshare", "-m", "sh", "-c", script}), ChildOutput::Logged);
}

CommandResult DeviceProcess::run(const std::string& command) const {
    if (!child_) return {-1, child_.message()};
    // The child's pid names the namespaces to join, so this works only while that process lives.
    // Quoting hands the whole command to the inner shell, where its `&&` and pipes take effect.
    return sh("nsenter -t " + std::to_string(child_.value().pid()) + " -m -n sh -c " + shellQuote(command));
}

DeviceProcess::~DeviceProcess() {
    child_ = Error("stopped");  // stopped and reaped first: the socket is closed
    sh("rm -rf " + runDir_);
}

std::string DeviceProcess::output() const { return child_ ? child_.value().output() : child_.message(); }

bool DeviceProcess::waitReady() {
    // 250 tries with 20 ms between them give at least 5 seconds; a program that has exited ends
    // the wait at once.
    for (int i = 0; i < 250; ++i) {
        if (!child_ || !child_.value().running()) return false;
        if (run(std::string("test -S /var/run/wireguard/") + kIfName + ".sock").status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string velmoraWg() { return std::string(VELMORA_BIN_DIR) + "/velmora-wg"; }

long latestHandshake(DeviceProcess& dev, const std::string& peerPublic) {
    std::istringstream in(dev.run("wg show wg0 latest-handshakes").output);
    std::string key;
    long t = 0;
    while (in >> key >> t)
        if (key == peerPublic) return t;
    return 0;
}

std::string peerField(DeviceProcess& dev, const std::string& what, const std::string& peerPublic) {
    std::istringstream in(dev.run("wg show wg0 " + what).output);
    std::string line;
    while (std::getline(in, line)) {
        // The tab makes the whole key match, not just a beginning of it. What follows is returned
        // as it is, so "transfer" yields two numbers still separated by a tab.
        if (line.starts_with(peerPublic + "\t")) return line.substr(peerPublic.size() + 1);
    }
    return "";
}

bool pings(DeviceProcess& dev, const std::string& target, int count) {
    return dev.run("ping -q -c " + std::to_string(count) + " -W 3 -i 0.2 " + target).status == 0;
}

std::string failedPings(const std::vector<SizedPing>& pings) {
    std::string failures;
    for (const auto& p : pings) {
        // `-s` counts ICMP payload only: 1272 bytes make a 1300-byte IPv4 packet (28 bytes of
        // headers), 1252 the same over IPv6 (48 bytes).
        auto r = p.from->run("ping -q -c 3 -i 0.2 -W 3 -M do -s " + std::to_string(p.size) + " " + p.target);
        if (r.status != 0) failures += p.target + " with " + std::to_string(p.size) + " bytes:\n" + r.output;
    }
    return failures;
}

NftCounters::NftCounters(const Netns& ns) : ns_(ns) {
    ns_.run("nft add table inet wgrt_count && "
            "nft \"add chain inet wgrt_count input { type filter hook input priority 0; }\" && "
            "nft \"add chain inet wgrt_count output { type filter hook output priority 0; }\"");
}

bool NftCounters::rule(const std::string& name, const std::string& hook, const std::string& match,
                       const std::string& verdict) {
    // The named counter must exist before a rule can refer to it. The verdict comes after the
    // counter, so a dropped packet is still counted; with an empty verdict the packet goes on.
    auto r = ns_.run("nft add counter inet wgrt_count " + name + " && nft \"add rule inet wgrt_count " + hook + " " +
                     match + " counter name " + name + verdict + "\"");
    if (r.status != 0) why = r.output;
    return r.status == 0;
}

bool NftCounters::add(const std::string& name, const std::string& hook, const std::string& match) {
    return rule(name, hook, match, "");
}

bool NftCounters::drop(const std::string& name, const std::string& hook, const std::string& match) {
    return rule(name, hook, match, " drop");
}

long NftCounters::packets(const std::string& name) const {
    auto r = ns_.run("nft list counter inet wgrt_count " + name);
    auto at = r.output.find("packets ");
    if (r.status != 0 || at == std::string::npos) return -1;
    // Skips the 8 characters of "packets "; stol stops at the space before the byte count.
    return std::stol(r.output.substr(at + 8));
}

long netStat(const Netns& ns, const std::string& name) {
    // snmp6 has "Name value" lines; snmp has a header line of names and a
    // line of values per protocol.
    std::istringstream in(ns.run("cat /proc/net/snmp6 /proc/net/snmp").output);
    std::string line;
    std::vector<std::string> header;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() == 2 && w[0] == name) return std::stol(w[1]);
        if (w.empty() || w[0].back() != ':') continue;
        // The first line with a prefix gives the names, the next with the same prefix the values.
        // For "IpFragCreates", "Ip:" loses its colon and is joined to the column name
        // "FragCreates".
        if (header.empty() || header[0] != w[0]) {
            header = w;
            continue;
        }
        // A line of values: the protocol prefix ("Ip:") plus the name.
        for (size_t i = 1; i < w.size() && i < header.size(); ++i)
            if (header[0].substr(0, header[0].size() - 1) + header[i] == name) return std::stol(w[i]);
        // Forgets the names once their values were searched, so the next line starts a new pair.
        header.clear();
    }
    return -1;
}

DevicePairTopology::DevicePairTopology(const std::string& programA, const std::string& programB,
                                       const std::string& envA)
    : keysA(std::make_unique<KeyPair>(makeKeyPair())), keysB(std::make_unique<KeyPair>(makeKeyPair())) {
    sh("ip link add veth0 netns " + a.name() + " type veth peer name veth0 netns " + b.name());
    // `nodad` skips duplicate address detection, so the IPv6 address is usable at once.
    a.run("ip link set veth0 up && ip addr add 192.168.241.1/24 dev veth0 && "
          "ip addr add fd41::1/64 dev veth0 nodad");
    b.run("ip link set veth0 up && ip addr add 192.168.241.2/24 dev veth0 && "
          "ip addr add fd41::2/64 dev veth0 nodad");
    devA = std::make_unique<DeviceProcess>(a, programA, envA);
    devB = std::make_unique<DeviceProcess>(b, programB);
}

// Defined here because the header only declares KeyPair, and its unique_ptr needs the full type to
// delete it.
DevicePairTopology::~DevicePairTopology() {
    // Processes first (their namespaces go after), then key files.
    devA.reset();
    devB.reset();
    for (const auto& f : tempFiles_) ::unlink(f.c_str());
}

std::string DevicePairTopology::keyFile(const KeyPair& keys) {
    std::string path = "/tmp/" + uniqueName("wgrt-key-");
    // The temporary stream closes at the end of this statement, so the key is on disk before `wg`
    // reads the file.
    std::ofstream(path) << keys.privateBase64 << "\n";
    ::chmod(path.c_str(), 0600);
    tempFiles_.push_back(path);
    return path;
}

bool DevicePairTopology::configure(bool endpointOnA, bool endpointOnB) {
    if (!devA->waitReady()) {
        why = "device A did not start: " + devA->output();
        return false;
    }
    if (!devB->waitReady()) {
        why = "device B did not start: " + devB->output();
        return false;
    }
    struct Side {
        DeviceProcess& dev;
        const KeyPair& self;
        const KeyPair& peer;
        std::string addr4, addr6, peer4, peer6, peerOuter;
        bool endpoint;
    } sides[] = {{*devA, *keysA, *keysB, "10.66.0.1", "fd66::1", "10.66.0.2", "fd66::2", "192.168.241.2", endpointOnA},
                 {*devB, *keysB, *keysA, "10.66.0.2", "fd66::2", "10.66.0.1", "fd66::1", "192.168.241.1", endpointOnB}};
    for (auto& s : sides) {
        // Allowed IPs cover just the peer's two tunnel addresses, while the /24 and /64 on wg0
        // create the routes to them. A side without an endpoint cannot start a handshake; it
        // learns the address from the peer's first valid one.
        std::string cmd = "wg set wg0 listen-port 51820 private-key " + keyFile(s.self) + " peer " + s.peer.publicBase64 +
                          " allowed-ips " + s.peer4 + "/32," + s.peer6 + "/128" +
                          (s.endpoint ? " endpoint " + s.peerOuter + ":51820" : "") +
                          " && ip addr add " + s.addr4 + "/24 dev wg0 && ip addr add " + s.addr6 +
                          "/64 dev wg0 nodad && ip link set wg0 up";
        auto r = s.dev.run(cmd);
        if (r.status != 0) {
            why = "configuring failed: " + r.output;
            return false;
        }
    }
    return true;
}

}  // namespace velmora::wg::test
