#include "dns/stub_resolver.h"

#include <arpa/inet.h>

#include <thread>

#include "dns/address_order.h"
#include "dns/dot_exchange.h"

namespace velmora {
namespace {

bool isIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The way to a name server: the first of `servers` that completes TCP and
// the TLS handshake within the exchange limit, tried in order. When all
// fail, the error is the last server's.
Result<dns::TlsStream> dialNameServer(const std::vector<ServerAddress>& servers, const TrustRoots& roots) {
    std::optional<Error> last;
    for (const auto& server : servers) {
        auto stream = dns::TlsStream::connect(server, roots, dns::Clock::now() + dns::kExchangeLimit);
        if (stream) return stream;
        last = stream.error().wrap("dns query to " + server.text() + ": ");
    }
    if (!last) return Error("no DNS servers configured");
    return *last;
}

// The addresses of one record type; NXDOMAIN and other failing response
// codes are errors here, unlike in the direct queries.
Result<std::vector<std::string>> queryAddresses(const std::string& host, dns::RecordType type,
                                                const std::vector<ServerAddress>& servers, const TrustRoots& roots) {
    auto query = dns::buildQuery(host, type);
    if (!query) return query.error();
    auto stream = dialNameServer(servers, roots);
    if (!stream) return stream.error();
    auto answer = dns::exchangeOn(stream.value(), query.value(), dns::Clock::now() + dns::kExchangeLimit);
    if (!answer) return answer.error().wrap("dns query to " + stream.value().server().text() + ": ");
    uint8_t rcode = answer.value().rcode;
    if (rcode == dns::kRcodeNameError) return Error("no such host");
    if (rcode != dns::kRcodeNoError)
        return Error("dns server " + stream.value().server().text() + " answered " + dns::rcodeName(rcode));
    return answer.value().texts(type);
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::string& host, const std::vector<ServerAddress>& servers,
                                            const TrustRoots& roots) {
    if (isIpLiteral(host)) return std::vector<std::string>{host};

    // A and AAAA at the same time, each over its own TLS connection.
    std::optional<Result<std::vector<std::string>>> v4;
    {
        std::jthread worker([&] { v4.emplace(queryAddresses(host, dns::RecordType::A, servers, roots)); });
        auto v6 = queryAddresses(host, dns::RecordType::AAAA, servers, roots);
        worker.join();

        std::vector<std::string> all;
        for (auto* r : {&*v4, &v6})
            if (r->isOk()) all.insert(all.end(), r->value().begin(), r->value().end());
        // One family failing does not hide the other's addresses.
        if (all.empty()) {
            const auto& failed = !v4->isOk() ? *v4 : v6;
            if (!failed.isOk()) return failed.error().wrap("lookup " + host + ": ");
            return all;
        }
        return dns::orderDestinations(std::move(all));
    }
}

Result<std::vector<std::string>> lookupHost(const std::string& host) {
    return lookupHost(host, settings().dnsServers, TrustRoots::fromSettings());
}

}  // namespace velmora
