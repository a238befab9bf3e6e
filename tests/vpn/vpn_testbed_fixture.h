// The VPN test bed (testbed/vpn/vpn_testbed.sh) owned by one test: a client
// and a server namespace with unique names, the stand-in, a logged-in
// client; torn down on destruction, also when the test fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace velmora::test {

class VpnTestBed {
public:
    // Options of `vpn_testbed.sh up`, e.g. {"--no-default-route"}.
    explicit VpnTestBed(const std::vector<std::string>& options = {});
    ~VpnTestBed();
    VpnTestBed(const VpnTestBed&) = delete;
    VpnTestBed& operator=(const VpnTestBed&) = delete;

    // Empty when the bed is up; otherwise why not.
    const std::string& failure() const { return failure_; }
    std::string clientNs() const { return name_ + "-c"; }

    // velmora-cli with `args` in the client namespace (the bed's own
    // /run/wireguard and /run/velmora-cli, stand-in environment, default
    // signal dispositions).
    Result<ChildProcess> startClient(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {}) const;
    // Any command in the client namespace, the same way.
    Result<ChildProcess> startInClient(const std::vector<std::string>& argv) const;
    // Any command in the server namespace, beside wireguard-go.
    Result<ChildProcess> startInServer(const std::vector<std::string>& argv) const;
    // A private scratch directory of this bed.
    const std::string& dir() const { return dir_; }
    static std::string cliPath();
    CommandResult runClient(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

    // `command` run in the client namespace: its standard output and error
    // (and its exit status in `status`).
    std::string inClient(const std::string& command, int* status = nullptr) const;
    // The packets a capture in the client namespace (tcpdump with
    // `captureArgs`, e.g. {"-i", "up0", "port 53"}) saw while `during` ran:
    // the kernel's count, -1 when the capture did not start.
    int packetsCapturedDuring(const std::vector<std::string>& captureArgs, const std::function<void()>& during) const;
    // `command` run beside the server's wireguard-go (wg sees it); the
    // client's public key is in $CLIENT_PUB.
    std::string inServer(const std::string& command, int* status = nullptr) const;

private:
    std::vector<std::string> clientArgv(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) const;
    std::string name_;
    std::string dir_;
    std::string failure_;
};

// Reads lines until one contains `needle`; all lines read so far go to
// `seen`. False on timeout or when the child's output ends.
bool readUntil(ChildProcess& child, const std::string& needle, std::string& seen,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace velmora::test
