// The test bed's HTTPS server (testbed/https/https_server.py) run as a child
// of the test; its answers are set per method and path at run time and the
// requests it received can be read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"

namespace velmora::test {

// One answer, e.g. HttpsRoute("GET", "/api/x/", 200, "body").cutAfter(4).
struct HttpsRoute {
    HttpsRoute(std::string m, std::string p, int s, std::string b = "")
        : method(std::move(m)), path(std::move(p)), status(s), body(std::move(b)) {}
    HttpsRoute& header(const std::string& name, const std::string& value) {
        headers[name] = value;
        return *this;
    }
    HttpsRoute& delay(int ms) {
        delayMs = ms;
        return *this;
    }
    HttpsRoute& cut(size_t bytes) {
        cutAfter = bytes;
        return *this;
    }
    HttpsRoute& huge(size_t bytes) {
        hugeBody = bytes;
        return *this;
    }

    std::string method = "GET";  // "*" for any method
    std::string path;            // exact, query ignored
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    int delayMs = 0;                    // before the head is sent
    std::optional<size_t> cutAfter;     // whole length announced, this many bytes sent, then closed
    std::optional<size_t> hugeBody;     // this many bytes of "x" instead of `body`
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    // The first header of this name (letter case ignored).
    std::optional<std::string> header(const std::string& name) const;
};

class HttpsServer {
public:
    struct Options {
        ServerCert cert;
        std::string bindIp = "127.0.0.1";
        uint16_t port = 0;  // 0: an ephemeral port
        // Words put before the server command, e.g. {"ip", "netns", "exec", "ns1"}.
        std::vector<std::string> wrapper;
    };
    // Starts the server with no routes (every request gets 404) and waits
    // until it listens.
    static Result<HttpsServer> start(const Options& options);

    uint16_t port() const { return port_; }
    const std::string& bindIp() const { return bindIp_; }
    // Replaces every route; used from the next request on.
    Status setRoutes(const std::vector<HttpsRoute>& routes);
    // Every request received so far, oldest first.
    std::vector<RecordedRequest> requests() const;
    void stop() { child_.stop(); }

private:
    HttpsServer(TempDir dir, ChildProcess child, std::string bindIp, uint16_t port)
        : dir_(std::move(dir)), child_(std::move(child)), bindIp_(std::move(bindIp)), port_(port) {}
    std::string routesFile() const { return dir_.path() + "/routes.json"; }
    std::string requestLog() const { return dir_.path() + "/requests.jsonl"; }
    TempDir dir_;
    ChildProcess child_;
    std::string bindIp_;
    uint16_t port_ = 0;
};

}  // namespace velmora::test
