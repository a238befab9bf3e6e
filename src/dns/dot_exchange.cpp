/*
 * Runs one query and its answer over TLS. exchange fixes a deadline, connects and hands the stream
 * to exchangeOn, which writes the framed query, reads the length, then reads and parses that many
 * bytes. The deadline is one point in time shared by all steps, so a slow connect leaves less for
 * the rest.
 */
#include "dns/dot_exchange.h"

#include <cstring>

namespace velmora::dns {

Result<Answer> exchangeOn(TlsStream& stream, const Query& query, Clock::time_point deadline) {
    // The two-byte length cannot express more than 65535.
    if (query.wire.size() > 0xffff) return Error("query too long");
    std::vector<uint8_t> framed(2 + query.wire.size());
    // High byte first: a 300-byte query is preceded by 01 2c.
    framed[0] = static_cast<uint8_t>(query.wire.size() >> 8);
    framed[1] = static_cast<uint8_t>(query.wire.size() & 0xff);
    std::memcpy(framed.data() + 2, query.wire.data(), query.wire.size());
    if (Status st = stream.writeAll(framed.data(), framed.size(), deadline); !st) return st.error();

    uint8_t prefix[2];
    if (Status st = stream.readExact(prefix, sizeof prefix, deadline); !st) return st.error();
    size_t length = (size_t{prefix[0]} << 8) | prefix[1];
    if (length == 0) return Error("empty answer");
    std::vector<uint8_t> wire(length);
    if (Status st = stream.readExact(wire.data(), wire.size(), deadline); !st) return st.error();

    auto answer = parseAnswer(wire.data(), wire.size());
    if (!answer) return answer.error();
    // A wrong ID ends the exchange; no further answer is read from the stream.
    if (answer.value().id != query.id)
        return Error("answer ID " + std::to_string(answer.value().id) + " does not match query ID " +
                     std::to_string(query.id));
    return answer;
}

Result<Answer> exchange(const ServerAddress& server, const TrustRoots& roots, const Query& query) {
    const auto deadline = Clock::now() + kExchangeLimit;
    const std::string prefix = "dns query to " + server.text() + ": ";
    auto stream = TlsStream::connect(server, roots, deadline);
    if (!stream) return stream.error().wrap(prefix);
    auto answer = exchangeOn(stream.value(), query, deadline);
    if (!answer) return answer.error().wrap(prefix);
    return answer;
}

}  // namespace velmora::dns
