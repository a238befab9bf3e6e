/*
 * Turns names into wire queries and wire answers into plain records, leaving the encoding and
 * decoding to ldns. buildQuery makes the name absolute, builds a packet and copies its bytes and
 * ID into a Query; parseAnswer copies the ID, response code and answer section into an Answer. The
 * ldns packets are freed before either function returns, so callers hold only standard types.
 */
#include "dns/dns_message.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <memory>

namespace velmora::dns {
namespace {

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

std::string statusText(ldns_status s) {
    const char* text = ldns_get_errorstr_by_id(s);
    return text ? text : "ldns error " + std::to_string(static_cast<int>(s));
}

std::string addressText(int family, const ldns_rdf* rdf, size_t expected) {
    // inet_ntop reads 4 or 16 bytes whatever the field's size, so the size must be checked first.
    // Empty text means failure, which parseAnswer turns into an error.
    if (ldns_rdf_size(rdf) != expected) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, ldns_rdf_data(rdf), buf, sizeof buf)) return {};
    return buf;
}

// TXT rdata fields are character strings: a length byte, then the bytes.
std::string joinedStrings(const ldns_rr* rr) {
    std::string joined;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* f = ldns_rr_rdf(rr, i);
        size_t size = ldns_rdf_size(f);
        if (size == 0) continue;
        const uint8_t* d = ldns_rdf_data(f);
        size_t len = d[0];
        // The length byte is held to the bytes present: a field of 4 bytes whose length byte says
        // 9 gives 3 characters, with no read past its end.
        if (len > size - 1) len = size - 1;
        joined.append(reinterpret_cast<const char*>(d + 1), len);
    }
    return joined;
}

}  // namespace

std::string absoluteName(const std::string& name) {
    if (!name.empty() && name.back() == '.') {
        // The final dot is escaped when an odd number of backslashes
        // stands right before it.
        size_t backslashes = 0;
        // Counts back from just before the dot. In "a\." one backslash escapes the dot, so another
        // dot is appended; in "a\\." the two form an escaped backslash and the name is returned as
        // it is.
        for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
        if (backslashes % 2 == 0) return name;
    }
    // An empty name becomes ".", the DNS root.
    return name + ".";
}

Result<Query> buildQuery(const std::string& name, RecordType type) {
    std::string absolute = absoluteName(name);
    ldns_pkt* raw = nullptr;
    // The RecordType values are the DNS type numbers, so a cast is enough.
    ldns_status s = ldns_pkt_query_new_frm_str(&raw, absolute.c_str(), static_cast<ldns_rr_type>(type),
                                               LDNS_RR_CLASS_IN, LDNS_RD);
    // Ownership is taken before the status check so that an error return also frees any packet.
    PktPtr pkt(raw);
    if (s != LDNS_STATUS_OK) return Error("\"" + name + "\" is not a valid domain name: " + statusText(s));
    ldns_pkt_set_random_id(pkt.get());

    uint8_t* wire = nullptr;
    size_t size = 0;
    s = ldns_pkt2wire(&wire, pkt.get(), &size);
    if (s != LDNS_STATUS_OK) return Error("cannot encode the query for \"" + name + "\": " + statusText(s));
    Query q;
    q.id = ldns_pkt_id(pkt.get());
    q.wire.assign(wire, wire + size);
    free(wire);  // allocated by ldns with malloc
    return q;
}

Result<Answer> parseAnswer(const uint8_t* data, size_t size) {
    ldns_pkt* raw = nullptr;
    ldns_status s = ldns_wire2pkt(&raw, data, size);
    PktPtr pkt(raw);
    if (s != LDNS_STATUS_OK) return Error("malformed answer: " + statusText(s));

    Answer a;
    a.id = ldns_pkt_id(pkt.get());
    a.rcode = static_cast<uint8_t>(ldns_pkt_get_rcode(pkt.get()));
    const ldns_rr_list* list = ldns_pkt_answer(pkt.get());
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(list, i);
        AnswerRecord r;
        r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
        const ldns_rdf* first = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
        switch (static_cast<RecordType>(r.type)) {
            case RecordType::TXT: r.text = joinedStrings(rr); break;
            case RecordType::A:
                // One bad address record fails the whole answer instead of being skipped.
                if (first) r.text = addressText(AF_INET, first, 4);
                if (r.text.empty()) return Error("malformed answer: A record without a 4-byte address");
                break;
            case RecordType::AAAA:
                if (first) r.text = addressText(AF_INET6, first, 16);
                if (r.text.empty()) return Error("malformed answer: AAAA record without a 16-byte address");
                break;
            // Other types, CNAME among them, are still added with empty text, so records keeps the
            // positions of the answer section.
            default: break;
        }
        a.records.push_back(std::move(r));
    }
    return a;
}

std::vector<std::string> Answer::texts(RecordType type) const {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.type == static_cast<uint16_t>(type)) out.push_back(r.text);
    return out;
}

std::string rcodeName(uint8_t rcode) {
    switch (rcode) {
        case 0: return "NOERROR";
        case 1: return "FORMERR";
        case 2: return "SERVFAIL";
        case 3: return "NXDOMAIN";
        case 4: return "NOTIMP";
        case 5: return "REFUSED";
        default: return "response code " + std::to_string(rcode);
    }
}

}  // namespace velmora::dns
