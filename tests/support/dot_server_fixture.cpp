/*
 * Keeps a DNS records document as JSON, writes it to a file in a temporary directory and runs the
 * DNS-over-TLS server as a child on that file. A test edits a Zone through its builders, and
 * setZone dumps it over the file the server was started with. Queries come back through a second
 * file, the log, which is read afresh on each call. ClosedPort gives the opposite case, an address
 * where nothing listens.
 */
#include "tests/support/dot_server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace velmora::test {

struct Zone::Impl {
    nlohmann::json doc = {{"names", nlohmann::json::object()}};
    // Finds or creates the entry for a name. A new name comes back from operator[] as null, where
    // contains() is false, and the assignment turns it into an object, so empty() needs no more
    // than this call.
    nlohmann::json& entry(const std::string& name) {
        auto& e = doc["names"][name];
        if (!e.contains("records")) e["records"] = nlohmann::json::array();
        return e;
    }
};

namespace {

const char* faultName(DotFault f) {
    switch (f) {
        case DotFault::WrongId: return "wrong_id";
        case DotFault::Truncated: return "truncated";
        case DotFault::Malformed: return "malformed";
        case DotFault::Oversized: return "oversized";
        case DotFault::Silence: return "silence";
        case DotFault::Close: return "close";
        case DotFault::None: break;
    }
    return nullptr;
}

}  // namespace

// Copies of a Zone share one document through the pointer: a record added to one shows in the
// other, and a copy of a chained temporary keeps its records.
Zone::Zone() : impl_(std::make_shared<Impl>()) {}

Zone& Zone::txt(const std::string& name, const std::vector<std::string>& strings) {
    impl_->entry(name)["records"].push_back({{"type", "TXT"}, {"strings", strings}});
    return *this;
}
Zone& Zone::a(const std::string& name, const std::string& ipv4) {
    impl_->entry(name)["records"].push_back({{"type", "A"}, {"address", ipv4}});
    return *this;
}
Zone& Zone::aaaa(const std::string& name, const std::string& ipv6) {
    impl_->entry(name)["records"].push_back({{"type", "AAAA"}, {"address", ipv6}});
    return *this;
}
Zone& Zone::cname(const std::string& name, const std::string& target) {
    impl_->entry(name)["records"].push_back({{"type", "CNAME"}, {"target", target}});
    return *this;
}
Zone& Zone::empty(const std::string& name) {
    impl_->entry(name);
    return *this;
}
Zone& Zone::rcode(const std::string& name, const std::string& code) {
    impl_->entry(name)["rcode"] = code;
    return *this;
}
// None erases the fault but still creates the name through entry(), so it then exists without
// records instead of being absent.
Zone& Zone::fault(const std::string& name, DotFault f) {
    auto& e = impl_->entry(name);
    if (const char* n = faultName(f)) e["fault"] = n;
    else e.erase("fault");
    return *this;
}
Zone& Zone::fault(DotFault f) {
    if (const char* n = faultName(f)) impl_->doc["fault"] = n;
    else impl_->doc.erase("fault");
    return *this;
}
std::string Zone::json() const { return impl_->doc.dump(2); }

Result<DotServer> DotServer::start(const Options& options) {
    auto dir = TempDir::create("velmora-dot");
    if (!dir) return dir.error();
    const std::string zoneFile = dir.value().path() + "/zone.json";
    const std::string queryLog = dir.value().path() + "/queries.log";
    {
        std::ofstream(zoneFile) << Zone().json();
    }
    auto started = startTestbedServer("the DNS-over-TLS server", "dns/dot_server.py", options,
                                      {"--zone", zoneFile, "--query-log", queryLog});
    if (!started) return started.error();
    // The constructor builds the same two file names from the directory, so they must match the
    // paths passed above. The child is declared after the directory and is therefore destroyed
    // before it.
    return DotServer(std::move(dir.value()), std::move(started.value().child),
                     ServerAddress{options.bindIp, started.value().port});
}

Status DotServer::setZone(const Zone& zone) { return setZoneJson(zone.json()); }

Status DotServer::setZoneJson(const std::string& json) {
    // Written beside, then renamed over: the server never reads half a file.
    const std::string tmp = zoneFile_ + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << json;
        // Brings a failed open or write to light before the rename, which would otherwise put a
        // short file over the good one.
        if (!out.flush()) return Error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), zoneFile_.c_str()) != 0)
        return Error("cannot replace " + zoneFile_ + ": " + std::strerror(errno));
    return {};
}

std::vector<std::string> DotServer::queries() const {
    std::vector<std::string> out;
    std::ifstream in(queryLog_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

Result<ClosedPort> ClosedPort::open(const std::string& ip) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Both pointers view the same zeroed storage, and the port stays 0 so that bind picks a free
    // one. "::1" fails the IPv4 parse and takes the IPv6 branch.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        return Error("\"" + ip + "\" is not an IP address");
    }
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // getsockname overwrites ss with the bound address, which is how the chosen port becomes
    // known. Without a listen call, the kernel refuses connections to it.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return Error(std::string("reserving a closed port: ") + std::strerror(errno));
    uint16_t port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return ClosedPort(std::move(fd), ServerAddress{ip, port});
}

Result<DotTestBed> DotTestBed::start() {
    auto pki = TestPki::create();
    if (!pki) return pki.error();
    auto cert = pki.value().issue("dot", {"dot.test"}, {"127.0.0.1"});
    if (!cert) return cert.error();
    DotServer::Options options;
    options.cert = cert.value();
    auto server = DotServer::start(options);
    if (!server) return server.error();
    // The certificate files lie in the PKI's directory, so the PKI must live as long as the server
    // and is returned with it.
    return DotTestBed{std::move(pki.value()), std::move(server.value())};
}

}  // namespace velmora::test
