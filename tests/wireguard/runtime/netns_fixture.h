// WireGuard devices in network namespaces: one device process, and a
// two-namespace topology (veth pair) with one device in each namespace.
// Everything is removed in destructors, also when a test fails half-way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace velmora::wg::test {

using velmora::test::ChildOutput;
using velmora::test::ChildProcess;
using velmora::test::CommandResult;
using velmora::test::Netns;
using velmora::test::requireNetAdmin;
using velmora::test::sh;
using velmora::test::shellQuote;
using velmora::test::uniqueName;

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
    // The device's process (valid once it started: see waitReady()).
    ChildProcess& child() { return child_.value(); }
    // What the process wrote, or why it did not start.
    std::string output() const;
    static constexpr const char* kIfName = "wg0";

private:
    std::string runDir_;
    Result<ChildProcess> child_{Error("not started")};
};

// Two namespaces A and B joined by veth0 <-> veth0 with outer addresses
// 192.168.241.1/.2 and fd41::1/::2, a device in each with tunnel addresses
// 10.66.0.1/.2 and fd66::1/::2, configured as each other's peer (port
// 51820, endpoints set on both sides unless told otherwise).
struct KeyPair;
class DevicePairTopology {
public:
    // `envA`: environment assignments for A's program ("NAME=value ...").
    DevicePairTopology(const std::string& programA, const std::string& programB, const std::string& envA = "");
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

// Pings of a given payload size with "do not fragment" set, from a
// device's namespace.
struct SizedPing {
    DeviceProcess* from;
    std::string target;
    int size;
};
// The output of each ping run that was not fully answered (3 pings each);
// empty when all were.
std::string failedPings(const std::vector<SizedPing>& pings);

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
