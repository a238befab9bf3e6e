// DNS messages of our queries and answers, built and read with ldns. Only
// what the queries need: one question, recursion desired, answer records
// of the types we use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::dns {

enum class RecordType : uint16_t { A = 1, CNAME = 5, TXT = 16, AAAA = 28 };

// Response codes the callers distinguish.
constexpr uint8_t kRcodeNoError = 0;
constexpr uint8_t kRcodeNameError = 3;  // NXDOMAIN

// `name` with a final dot appended unless it already ends in one; a dot
// escaped with a backslash ("a\.") does not count as final.
std::string absoluteName(const std::string& name);

struct Query {
    uint16_t id = 0;
    std::vector<uint8_t> wire;  // the message, without the TCP length prefix
};

// A query with a random ID, recursion desired, one question: `name`
// (made absolute), `type`, class IN. No EDNS0 record.
Result<Query> buildQuery(const std::string& name, RecordType type);

struct AnswerRecord {
    uint16_t type = 0;
    // TXT: its character strings joined with no separator; A and AAAA: the
    // address text (IPv6 without brackets); other types: empty.
    std::string text;
};

struct Answer {
    uint16_t id = 0;
    uint8_t rcode = 0;
    std::vector<AnswerRecord> records;  // the answer section, in order

    // The texts of the records of `type`, in answer order.
    std::vector<std::string> texts(RecordType type) const;
};

// Reads a whole DNS message. Errors describe what is wrong with it.
Result<Answer> parseAnswer(const uint8_t* data, size_t size);

// A response code's mnemonic ("NXDOMAIN", "SERVFAIL", or its number).
std::string rcodeName(uint8_t rcode);

}  // namespace velmora::dns
