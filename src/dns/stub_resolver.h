// Host lookups for connections of ours: A and AAAA asked in parallel, every
// exchange over DNS over TLS, never the system's resolver.
#pragma once

#include <string>
#include <vector>

#include "dns/trust_roots.h"
#include "platform/result.h"
#include "platform/settings.h"

namespace velmora {

// The addresses of `host` as IP texts (IPv6 without brackets), ordered by
// destination address selection (see address_order.h). An IP literal comes
// back unchanged without any exchange. Each query connects to the first of
// `servers` that completes TCP and a TLS handshake (certificate valid for
// the IP dialled); when none does, the error is that of the last server.
// A name that does not exist is an error; a name without addresses gives an
// empty list and no error. When one family fails and the other gives
// addresses, those addresses are the result.
//
// Limits: each server gets 5 s for TCP and the TLS handshake; the query
// and its answer then get 5 s on the connection chosen. A connection that
// fails after the handshake fails the query; the next server is tried only
// for connecting. No answer is cached; the hosts file and search list are
// not used.
Result<std::vector<std::string>> lookupHost(const std::string& host, const std::vector<ServerAddress>& servers,
                                            const TrustRoots& roots);

// Same with settings().dnsServers and the roots of the settings.
Result<std::vector<std::string>> lookupHost(const std::string& host);

}  // namespace velmora
