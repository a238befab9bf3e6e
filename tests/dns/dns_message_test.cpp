/*
 * Checks the DNS wire format in both directions without a network: queries are built and compared
 * byte by byte, and hand-made responses are parsed. The small helpers assemble a response in wire
 * order: response() writes the header and question, then record() appends one answer at a time.
 * The answer count in the header is passed in separately and must match the number of records
 * appended, unless a test wants a broken message. Broken inputs are made by cutting or patching
 * such bytes.
 */
#include "dns/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first: 0x8180 is appended as 0x81, 0x80.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Encodes a dotted name as length-prefixed labels: "q.test" becomes 1 q 4 t e s t 0, eight bytes.
// A final dot adds no empty label, because start then equals the size and the loop ends. Escapes
// are not handled, and labels must stay under 64 bytes, since larger length bytes are not plain
// labels on the wire.
Bytes name(const std::string& dotted) {
    Bytes b;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// A response header and one question for "q.test" type `qtype`.
Bytes response(uint16_t id, uint16_t ancount, uint16_t qtype, uint8_t rcode = 0) {
    Bytes b;
    put16(b, id);
    // 0x8180 marks a response with recursion desired and available; the response code takes the
    // low four bits, so rcode 3 gives 0x8183.
    put16(b, static_cast<uint16_t>(0x8180 | rcode));
    put16(b, 1);
    put16(b, ancount);
    put16(b, 0);
    put16(b, 0);
    Bytes q = name("q.test");
    b.insert(b.end(), q.begin(), q.end());
    put16(b, qtype);
    put16(b, 1);
    return b;
}

// A record owned by the question's name (compression pointer to offset 12).
void record(Bytes& b, uint16_t type, const Bytes& rdata) {
    // The two top bits mark a compression pointer and the rest is the offset, 12, where the
    // question's name starts right after the fixed header.
    put16(b, 0xc00c);
    put16(b, type);
    put16(b, 1);
    // The TTL is one 32-bit field written as two halves, 0 and 60, hence 60 seconds.
    put16(b, 0);
    put16(b, 60);
    put16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
}

// Each string gets its own length byte, so one record can hold several strings of up to 255 bytes.
// A single empty string still yields one zero byte, not empty rdata.
Bytes txtData(const std::vector<std::string>& strings) {
    Bytes b;
    for (const auto& s : strings) {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

TEST(AbsoluteName, AppendsAFinalDotUnlessAnUnescapedOneIsThere) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"api.test", "api.test."},
        {"api.test.", "api.test."},
        {"a\\.", "a\\.."},          // escaped dot: part of the label
        {"a\\\\.", "a\\\\."},       // escaped backslash, then a real final dot
        {"a\\\\\\.", "a\\\\\\.."},  // backslash pair, then an escaped dot
        {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(absoluteName(c.in), c.out) << c.in;
}

TEST(BuildQuery, OneQuestionWithRecursionDesiredAndNoEdns) {
    auto q = buildQuery("api.test", RecordType::TXT);
    ASSERT_TRUE(q) << q.message();
    const Bytes& w = q.value().wire;
    ASSERT_GE(w.size(), 12u);
    EXPECT_EQ((w[0] << 8) | w[1], q.value().id);
    EXPECT_EQ(w[2], 0x01) << "only RD set";
    EXPECT_EQ(w[3], 0x00);
    Bytes counts(w.begin() + 4, w.begin() + 12);
    EXPECT_EQ(counts, (Bytes{0, 1, 0, 0, 0, 0, 0, 0})) << "one question, no answer, authority or additional";
    Bytes question(w.begin() + 12, w.end());
    Bytes expected = name("api.test");
    // The question ends with type 16 (TXT) and class 1 (IN). Comparing everything from offset 12
    // to the end also proves that nothing follows the question.
    put16(expected, 16);
    put16(expected, 1);
    EXPECT_EQ(question, expected);
}

TEST(BuildQuery, SameQuestionWithOrWithoutFinalDot) {
    auto a = buildQuery("api.test", RecordType::A);
    auto b = buildQuery("api.test.", RecordType::A);
    ASSERT_TRUE(a && b);
    // The first two bytes are the query ID, which may differ between two builds, so the comparison
    // starts after them.
    EXPECT_EQ(Bytes(a.value().wire.begin() + 2, a.value().wire.end()),
              Bytes(b.value().wire.begin() + 2, b.value().wire.end()));
}

TEST(BuildQuery, RejectsNamesThatCannotBeEncoded) {
    // A label holds at most 63 bytes, so 64 is the smallest length that must be refused.
    auto q = buildQuery(std::string(64, 'a') + ".test", RecordType::A);
    ASSERT_FALSE(q);
    EXPECT_NE(q.message().find("is not a valid domain name"), std::string::npos) << q.message();
}

TEST(ParseAnswer, WalksRecordsInOrderJoiningTxtStrings) {
    Bytes b = response(0x1234, 5, 16);
    record(b, 5, name("other.test"));  // CNAME
    record(b, 16, txtData({"back", "end.test"}));
    record(b, 16, txtData({"second"}));
    record(b, 1, {192, 0, 2, 7});
    Bytes v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
    record(b, 28, v6);

    auto a = parseAnswer(b.data(), b.size());
    ASSERT_TRUE(a) << a.message();
    EXPECT_EQ(a.value().id, 0x1234);
    EXPECT_EQ(a.value().rcode, 0);
    ASSERT_EQ(a.value().records.size(), 5u);
    EXPECT_EQ(a.value().records[0].type, 5);
    EXPECT_EQ(a.value().texts(RecordType::TXT), (std::vector<std::string>{"backend.test", "second"}));
    EXPECT_EQ(a.value().texts(RecordType::A), (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_EQ(a.value().texts(RecordType::AAAA), (std::vector<std::string>{"2001:db8::1"}));
}

TEST(ParseAnswer, KeepsTheResponseCodeAndEmptyTxtStrings) {
    Bytes nx = response(7, 0, 16, 3);
    auto a = parseAnswer(nx.data(), nx.size());
    ASSERT_TRUE(a) << a.message();
    EXPECT_EQ(a.value().rcode, kRcodeNameError);
    EXPECT_TRUE(a.value().records.empty());

    Bytes empty = response(7, 1, 16);
    record(empty, 16, txtData({""}));
    auto e = parseAnswer(empty.data(), empty.size());
    ASSERT_TRUE(e) << e.message();
    EXPECT_EQ(e.value().texts(RecordType::TXT), (std::vector<std::string>{""}));
}

TEST(ParseAnswer, RejectsBrokenMessages) {
    Bytes good = response(1, 1, 1);
    record(good, 1, {10, 0, 0, 1});

    Bytes loop = response(1, 1, 1);
    // The message is 24 bytes long at this point, so the pointer written at offset 24 is 0xc018,
    // which leads back to itself. The size is read before put16 appends anything.
    put16(loop, static_cast<uint16_t>(0xc000 | loop.size()));  // owner points at itself
    put16(loop, 1);

    Bytes shortA = response(1, 1, 1);
    record(shortA, 1, {10, 0, 0});

    Bytes overrun = response(1, 1, 16);
    record(overrun, 16, txtData({"abc"}));
    // The record ends with two rdlength bytes and four rdata bytes (3, a, b, c), so the fifth byte
    // from the end is the low half of rdlength. The length becomes 255 with only four bytes left.
    overrun[overrun.size() - 5] = 0xff;  // rdlength far past the end

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"header only, cut", Bytes(good.begin(), good.begin() + 7)},
        {"answer cut in the middle", Bytes(good.begin(), good.end() - 2)},
        {"compression loop", loop},
        {"A record of three bytes", shortA},
        {"rdata length past the end", overrun},
    };
    for (const auto& c : cases) {
        auto a = parseAnswer(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(a) << c.what;
        if (!a) {
            EXPECT_FALSE(a.message().empty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::dns
