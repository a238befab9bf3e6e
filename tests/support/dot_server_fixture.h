// The test bed's DNS-over-TLS server (testbed/dns/dot_server.py) run as a
// child of the test, with its records set by the test at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"
#include "tests/support/testbed_server.h"

namespace velmora::test {

// Faults the server can play, per name or for every query.
enum class DotFault { None, WrongId, Truncated, Malformed, Oversized, Silence, Close };

// The records document the server reads (its format is described at the
// top of dot_server.py). Builders chain: Zone().txt("a.test", {"x"}).a(...).
class Zone {
public:
    Zone();
    Zone& txt(const std::string& name, const std::vector<std::string>& strings);
    Zone& a(const std::string& name, const std::string& ipv4);
    Zone& aaaa(const std::string& name, const std::string& ipv6);
    Zone& cname(const std::string& name, const std::string& target);
    // The name exists with no records (answers are empty, NOERROR).
    Zone& empty(const std::string& name);
    // Answers for `name` carry this response code ("NXDOMAIN", "SERVFAIL", ...).
    Zone& rcode(const std::string& name, const std::string& code);
    Zone& fault(const std::string& name, DotFault f);
    Zone& fault(DotFault f);  // every query
    std::string json() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class DotServer {
public:
    using Options = TestbedServerOptions;
    // Starts the server with an empty zone and waits until it listens.
    static Result<DotServer> start(const Options& options);

    ServerAddress address() const { return address_; }
    // Replaces the server's records; used from the next query on.
    Status setZone(const Zone& zone);
    Status setZoneJson(const std::string& json);
    const std::string& zoneFile() const { return zoneFile_; }
    // The queries received so far, one "<name> <type>" each ("api.test. TXT").
    std::vector<std::string> queries() const;
    void stop() { child_.stop(); }

private:
    DotServer(TempDir dir, ChildProcess child, ServerAddress address)
        : dir_(std::move(dir)), zoneFile_(dir_.path() + "/zone.json"), queryLog_(dir_.path() + "/queries.log"),
          child_(std::move(child)), address_(std::move(address)) {}
    TempDir dir_;
    std::string zoneFile_;
    std::string queryLog_;
    ChildProcess child_;
    ServerAddress address_;
};

// A loopback TCP port that refuses connections: bound, never listening,
// held until destruction so no one else takes it.
class ClosedPort {
public:
    static Result<ClosedPort> open(const std::string& ip = "127.0.0.1");
    ServerAddress address() const { return address_; }

private:
    ClosedPort(UniqueFd fd, ServerAddress address) : fd_(std::move(fd)), address_(std::move(address)) {}
    UniqueFd fd_;
    ServerAddress address_;
};

// The usual set-up: a throwaway PKI and one DoT server on 127.0.0.1 whose
// certificate is valid for 127.0.0.1.
struct DotTestBed {
    TestPki pki;
    DotServer server;
    static Result<DotTestBed> start();
    TrustRoots roots() const { return pki.roots(); }
};

}  // namespace velmora::test
