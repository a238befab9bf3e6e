// RAII pieces for tests that run WireGuard devices in network namespaces:
// shell commands, namespaces, child processes, and a two-namespace
// topology (veth pair) with one device in each namespace. Everything is
// removed in destructors, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::wg::test {

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and error
};

// Runs `command` with /bin/sh -c and waits for it.
CommandResult sh(const std::string& command);

// A name unique to this process and call: "<prefix><pid>x<counter>".
std::string uniqueName(const std::string& prefix);

// A network namespace, deleted on destruction.
class Netns {
public:
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    const std::string& name() const { return name_; }
    // Runs a shell command inside the namespace.
    CommandResult run(const std::string& command) const;

private:
    std::string name_;
};

// A child process started with default signal dispositions; killed (SIGKILL)
// and reaped on destruction if still running. Output goes to a temp file.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for the exit; nullopt on timeout. Gives the exit status (or
    // 128 + signal).
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;
    void signal(int sig) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string logPath_;
};

// A WireGuard device process inside a namespace, in a private mount
// namespace whose /var/run/wireguard is a private temp directory (visible
// to the test as `runDir()`), removed on destruction.
class DeviceProcess {
public:
    ~DeviceProcess();
    const std::string& runDir() const { return runDir_; }
    std::string socketPath() const { return runDir_ + "/" + kIfName + ".sock"; }
    // `program`: the path of velmora-wg or "wireguard-go"; started as
    // `program -f wg0` (extra environment assignments prepended).
    DeviceProcess(const Netns& ns, const std::string& program, const std::string& env = "");
    // Runs a shell command in the device's network and mount namespaces
    // (where `wg` reaches its socket).
    CommandResult run(const std::string& command) const;
    // Waits for the UAPI socket; false when it did not come.
    bool waitReady();
    Child& child() { return *child_; }
    static constexpr const char* kIfName = "wg0";

private:
    std::string runDir_;
    std::unique_ptr<Child> child_;
};

// Two namespaces A and B joined by veth0 <-> veth0 with outer addresses
// 192.168.241.1/.2 and fd41::1/::2, a device in each with tunnel addresses
// 10.66.0.1/.2 and fd66::1/::2, configured as each other's peer (port
// 51820, endpoints set on both sides unless told otherwise).
struct KeyPair;
class DevicePairTopology {
public:
    DevicePairTopology(const std::string& programA, const std::string& programB);
    // Configures both devices; false with the reason in `why` on failure.
    bool configure(bool endpointOnA = true, bool endpointOnB = true);
    // The private key file path of a device (for `wg set private-key`).
    std::string keyFile(const KeyPair& keys);

    Netns a{"wgrtA"};
    Netns b{"wgrtB"};
    std::unique_ptr<DeviceProcess> devA;
    std::unique_ptr<DeviceProcess> devB;
    std::unique_ptr<KeyPair> keysA;
    std::unique_ptr<KeyPair> keysB;
    std::string why;
    ~DevicePairTopology();

private:
    std::vector<std::string> tempFiles_;
};

// The path of our velmora-wg in the build tree.
std::string velmoraWg();

// The peer's latest handshake time (Unix seconds) as `wg show` reports it
// on `dev`; 0 when none or the peer is unknown.
long latestHandshake(DeviceProcess& dev, const std::string& peerPublic);

// The value `wg show wg0 <what>` gives for the peer with `peerPublic`.
std::string peerField(DeviceProcess& dev, const std::string& what, const std::string& peerPublic);

// Whether `count` pings from the device's namespace to `target` are all
// answered (3 s wait each).
bool pings(DeviceProcess& dev, const std::string& target, int count = 3);

// Packet counters in a namespace (nftables, in a table of their own that
// goes with the namespace): each counts the packets of one hook ("input",
// "output") that match an nft expression such as "udp length 8".
class NftCounters {
public:
    explicit NftCounters(const Netns& ns);
    // False, with nft's message in `why`, when nft refuses the rule.
    bool add(const std::string& name, const std::string& hook, const std::string& match);
    // Drops the packets of one hook that match (counted under `name`).
    bool drop(const std::string& name, const std::string& hook, const std::string& match);
    // The packets counted so far; -1 when the counter cannot be read.
    long packets(const std::string& name) const;
    std::string why;

private:
    bool rule(const std::string& name, const std::string& hook, const std::string& match, const std::string& verdict);
    const Netns& ns_;
};

// A counter of the namespace's IPv4/IPv6 statistics (/proc/net/snmp and
// snmp6), such as "Ip6FragCreates"; -1 when missing.
long netStat(const Netns& ns, const std::string& name);

}  // namespace velmora::wg::test
