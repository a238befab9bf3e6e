// Starting one of the test bed's Python servers as a child of the test:
// the options they share and the wait for the port line they print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"

namespace velmora::test {

struct TestbedServerOptions {
    ServerCert cert;
    std::string bindIp = "127.0.0.1";
    uint16_t port = 0;  // 0: an ephemeral port
    // Words put before the server command, e.g. {"ip", "netns", "exec", "ns1"}.
    std::vector<std::string> wrapper;
};

struct StartedServer {
    ChildProcess child;
    uint16_t port = 0;  // the port it listens on
};

// Runs `python3 testbed/<script> --listen <ip:port> --cert .. --key ..
// <extraArgs>` and waits (15 s at most) for the port it prints. `what`
// names the server in errors ("the HTTPS server").
Result<StartedServer> startTestbedServer(const std::string& what, const std::string& script,
                                         const TestbedServerOptions& options,
                                         const std::vector<std::string>& extraArgs);

}  // namespace velmora::test
