// One DNS exchange over a TLS stream (RFC 7858): the query and the answer
// each preceded by its length as two bytes in network order.
#pragma once

#include <chrono>

#include "dns/dns_message.h"
#include "dns/tls_stream.h"

namespace velmora::dns {

// The limit of one exchange: connecting (TCP and TLS), sending and reading
// each end within this time of the exchange's start.
constexpr std::chrono::seconds kExchangeLimit{5};

// Sends `query` on `stream`, reads one answer, checks its ID. Errors are
// bare causes; callers say which server they talked to.
Result<Answer> exchangeOn(TlsStream& stream, const Query& query, Clock::time_point deadline);

// Connects to `server`, makes one exchange within kExchangeLimit and
// closes. Errors read "dns query to <server>: <cause>".
Result<Answer> exchange(const ServerAddress& server, const TrustRoots& roots, const Query& query);

}  // namespace velmora::dns
