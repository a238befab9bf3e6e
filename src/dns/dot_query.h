// Direct DNS-over-TLS queries: one exchange with one resolver.
#pragma once

#include <string>
#include <vector>

#include "dns/trust_roots.h"
#include "platform/result.h"
#include "platform/settings.h"

namespace velmora {

// The joined character strings of the first TXT record in the answer of
// the configured TXT resolver (settings().txtResolver); empty text when the
// answer holds no TXT record. The response code is not examined, so a name
// that does not exist gives empty text too. Errors: connection, TLS,
// certificate, time limit (5 s), malformed answer, ID mismatch.
Result<std::string> GetTXTFromDomain(const std::string& domain);
Result<std::string> GetTXTFromDomain(const std::string& domain, const ServerAddress& resolver,
                                     const TrustRoots& roots);

// The IPv4 addresses (dotted decimal) of the A records in the answer of the
// configured A resolver (settings().aResolver), in answer order, duplicates
// kept; possibly empty.
Result<std::vector<std::string>> GetIPv4FromDomain(const std::string& domain);
Result<std::vector<std::string>> GetIPv4FromDomain(const std::string& domain, const ServerAddress& resolver,
                                                   const TrustRoots& roots);

}  // namespace velmora
