// Test parts for proxy mode: a private network namespace per test process
// (so the 1080-2080 port range never collides between parallel tests) and
// the test bed's proxy peers (testbed/proxy/peers.py) run as a child.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "proxy/proxy_records.h"
#include "loopback_probe.h"
#include "tests/support/child_process.h"

namespace velmora::test {

// Moves this process into a new network namespace with only the loopback,
// up. Children started afterwards share it. Needs CAP_SYS_ADMIN.
Status enterPrivateNetwork();

// The peers: a shadowsocks server, a vmess server and the IP-echo page.
class ProxyPeers {
public:
    static Result<std::unique_ptr<ProxyPeers>> start();
    ~ProxyPeers();

    const std::string& echoUrl() const { return echoUrl_; }
    // The "outbounds" raw JSON reaching the echo page through a peer:
    // "shadowsocks", "vmess", "slow" (works, 1 s late), or one that never
    // works: "dead" (nothing listens there), "hang" (never answers).
    const std::string& outbounds(const std::string& kind) const { return outbounds_.at(kind); }
    // A configuration with one SOCKS5 inbound and the given outbounds.
    std::shared_ptr<proxy::ProxyConfig> config(const std::string& kind, const std::string& listen = "127.0.0.1") const;
    // The catalogue text for the stand-in, e.g. {{"Germany", "dead,shadowsocks"}}.
    std::string catalogue(const std::vector<std::pair<std::string, std::string>>& locations) const;
    const std::string& peersFile() const { return peersFile_; }
    // How many connections the "hang" peer has accepted so far.
    size_t hangAccepts() const;

private:
    ProxyPeers(std::string dir, ChildProcess child) : dir_(std::move(dir)), child_(std::move(child)) {}
    std::string dir_;
    ChildProcess child_;
    std::string peersFile_;
    std::string echoUrl_;
    std::map<std::string, std::string> outbounds_;
};

// The local addresses (as in /proc/net/tcp, e.g. "0100007F") of the TCP
// listeners on `port`.
std::vector<std::string> listenersOn(int port);

}  // namespace velmora::test

namespace velmora::test {

// A program run whose standard output is read line by line while it runs
// and that the test can signal. Started with default signal dispositions
// (a test may itself run with SIGINT ignored), in its own process group;
// killed and reaped on destruction. Standard error goes to a file.
class ProgramRun {
public:
    static Result<std::unique_ptr<ProgramRun>> start(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& env);
    ~ProgramRun();

    // The next line of standard output (without its line feed), or an error
    // when the program ends or stays silent past `timeout`.
    Result<std::string> readLine(std::chrono::milliseconds timeout);
    void signal(int sig);
    // The exit status (-1 when killed by a signal, -2 after `timeout`).
    int wait(std::chrono::milliseconds timeout);
    // Everything written to standard output and standard error so far.
    std::string out() const { return out_; }
    std::string err() const;

private:
    ProgramRun() = default;
    pid_t pid_ = -1;
    int status_ = -3;
    UniqueFd stdout_;
    std::string errFile_;
    std::string out_;      // all output read so far
    std::string pending_;  // read but not yet returned by readLine
};

}  // namespace velmora::test
