/*
 * Looks up TXT text or IPv4 addresses by building a query, making one exchange over TLS and
 * picking the records of the wanted type. Each lookup has a form with explicit resolver and roots,
 * and a short form that takes both from the settings.
 */
#include "dns/dot_query.h"

#include "dns/dot_exchange.h"

namespace velmora {

Result<std::string> GetTXTFromDomain(const std::string& domain, const ServerAddress& resolver,
                                     const TrustRoots& roots) {
    auto query = dns::buildQuery(domain, dns::RecordType::TXT);
    if (!query) return query.error();
    auto answer = dns::exchange(resolver, roots, query.value());
    if (!answer) return answer.error();
    // The response code is not examined: without TXT records the text is empty.
    auto texts = answer.value().texts(dns::RecordType::TXT);
    // Only the first TXT record is returned, even when the answer holds several.
    return texts.empty() ? std::string() : texts.front();
}

Result<std::string> GetTXTFromDomain(const std::string& domain) {
    return GetTXTFromDomain(domain, settings().txtResolver, TrustRoots::fromSettings());
}

Result<std::vector<std::string>> GetIPv4FromDomain(const std::string& domain, const ServerAddress& resolver,
                                                   const TrustRoots& roots) {
    auto query = dns::buildQuery(domain, dns::RecordType::A);
    if (!query) return query.error();
    auto answer = dns::exchange(resolver, roots, query.value());
    if (!answer) return answer.error();
    // The response code is not examined here either: NXDOMAIN without A records gives an empty
    // list, not an error.
    return answer.value().texts(dns::RecordType::A);
}

Result<std::vector<std::string>> GetIPv4FromDomain(const std::string& domain) {
    return GetIPv4FromDomain(domain, settings().aResolver, TrustRoots::fromSettings());
}

}  // namespace velmora
