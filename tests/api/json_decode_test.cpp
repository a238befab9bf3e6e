// The shared JSON decoding layer: validation, member matching, zero values,
// types and their ranges, raw bytes.
#include "platform/json_decode.h"

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

// Fixes how JSON text becomes readers and how readers report failure. openObject and openArray
// check the text and the kind of its top value, and give a result that tests false with a message
// when either is wrong. An ObjectReader or ArrayReader then hands out plain values: a getter that
// meets a wrong type or range gives zero and records the error in a status. A failure in a reader
// taken from object() or array() also shows in the reader it came from, so callers read first and
// ask ok() afterwards.
TEST(JsonDecode, MembersMatchWithoutLetterCaseAndExactMatchWins) {
    auto doc = openObject(R"({"FIRST_NAME":"folded","Pin":"p1","pin":"exact","PIN":"other"})");
    ASSERT_TRUE(doc) << doc.message();
    EXPECT_EQ(doc.value().string("first_name"), "folded");
    // "Pin" stands before the exact name and "PIN" after it, so taking either the first or the
    // last match would fail here.
    EXPECT_EQ(doc.value().string("pin"), "exact");
    EXPECT_TRUE(doc.value().ok());
}

TEST(JsonDecode, NullAndAbsentMembersGiveZeroValues) {
    auto doc = openObject(R"({"s":null,"n":null,"o":null,"a":null,"r":null})");
    ASSERT_TRUE(doc) << doc.message();
    ObjectReader& r = doc.value();
    EXPECT_EQ(r.string("s"), "");
    EXPECT_EQ(r.float32("n"), 0.0f);
    EXPECT_EQ(r.int64("missing"), 0);
    EXPECT_TRUE(r.object("o").members().empty());
    EXPECT_EQ(r.array("a").size(), 0u);
    // raw() is the getter that tells the two apart: a member that is null keeps its four bytes, an
    // absent one gives empty text.
    EXPECT_EQ(r.raw("r"), "null");
    EXPECT_EQ(r.raw("missing"), "");
    EXPECT_TRUE(r.ok()) << r.status().message();
}

TEST(JsonDecode, NullDocumentGivesAReaderWithoutMembers) {
    auto doc = openObject("  null \n");
    ASSERT_TRUE(doc) << doc.message();
    EXPECT_EQ(doc.value().string("pin"), "");
    EXPECT_TRUE(doc.value().ok());
}

TEST(JsonDecode, WrongTypesFailTheWholeDecodingNamingTheMember) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"customer":{"id":"7"}})", R"(json: "customer.id" is a string, not a number)"},
        {R"({"pin":5})", R"(json: "pin" is a number, not a string)"},
        {R"({"customer":[1]})", R"(json: "customer" is an array, not an object)"},
        {R"({"list":[{"id":true}]})", R"(json: "list[0].id" is a boolean, not a number)"},
    };
    for (const auto& c : cases) {
        auto doc = openObject(c.json);
        ASSERT_TRUE(doc) << c.json;
        ObjectReader& r = doc.value();
        // Every case runs the same reads. With {"pin":5} the absent customer and list give empty
        // readers and the loop does not run, so only the member of the wrong type can fail.
        ObjectReader cust = r.object("customer");
        cust.float32("id");
        r.string("pin");
        ArrayReader list = r.array("list");
        for (size_t i = 0; i < list.size(); ++i) list.object(i).float32("id");
        // The reads of "id" go through nested readers, yet the failure has to show in r, with the
        // full path such as list[0].id.
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.status().message(), c.message);
        // Once failed, later reads give zero values.
        EXPECT_EQ(r.string("pin"), "");
    }
}

TEST(JsonDecode, DocumentsOfAnotherKindAreErrors) {
    for (const char* text : {"[1]", "\"text\"", "42", "true"}) {
        auto doc = openObject(text);
        EXPECT_FALSE(doc) << text;
    }
    EXPECT_TRUE(openArray("[1]"));
    EXPECT_FALSE(openArray("{}"));
}

TEST(JsonDecode, Float32RoundsToNearestAndRejectsOutOfRange) {
    auto doc = openObject(R"({"a":16777217,"b":0.1,"c":3.5e38,"d":1e-50,"e":-3.4028234e38})");
    ASSERT_TRUE(doc);
    ObjectReader& r = doc.value();
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
    // even one.
    EXPECT_EQ(r.float32("a"), 16777216.0f);
    EXPECT_EQ(r.float32("b"), 0.1f);
    // 1e-50 is smaller than the smallest positive float, so it rounds to zero and is no error,
    // unlike a value that is too large.
    EXPECT_EQ(r.float32("d"), 0.0f);
    EXPECT_EQ(r.float32("e"), -3.4028234e38f);
    EXPECT_TRUE(r.ok()) << r.status().message();
    // Read last because a failure sticks: the reads above would give zeros and ok() would already
    // be false.
    EXPECT_EQ(r.float32("c"), 0.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find("\"c\""), std::string::npos) << r.status().message();
}

TEST(JsonDecode, Int64AcceptsOnlyIntegersInRange) {
    struct Case {
        const char* json;
        bool ok;
        int64_t value;
    } cases[] = {
        {R"({"n":9223372036854775807})", true, INT64_MAX},
        {R"({"n":-9223372036854775808})", true, INT64_MIN},
        {R"({"n":9223372036854775808})", false, 0},
        {R"({"n":1.5})", false, 0},
        {R"({"n":1e3})", false, 0},
    };
    for (const auto& c : cases) {
        auto doc = openObject(c.json);
        ASSERT_TRUE(doc) << c.json << ": " << doc.message();
        // A refused number still opens as a valid document; only the getter fails. 1e3 is refused
        // although it equals 1000, so the written form counts, not just the value.
        EXPECT_EQ(doc.value().int64("n"), c.value) << c.json;
        EXPECT_EQ(doc.value().ok(), c.ok) << c.json;
    }
}

TEST(JsonDecode, RawValuesKeepTheirExactBytes) {
    auto doc = openObject("{\"cfg\" : { \"b\" : [1, 2 ],\"a\":\"\\u0041\" }  ,\n \"n\": 1.50 \n, \"s\":\"x\\ty\" }");
    ASSERT_TRUE(doc) << doc.message();
    ObjectReader& r = doc.value();
    EXPECT_EQ(r.raw("cfg"), "{ \"b\" : [1, 2 ],\"a\":\"\\u0041\" }");
    EXPECT_EQ(r.raw("n"), "1.50");
    EXPECT_EQ(r.raw("s"), "\"x\\ty\"");
    EXPECT_EQ(r.string("s"), "x\ty");
    ObjectReader cfg = r.object("cfg");
    EXPECT_EQ(cfg.string("a"), "A");
    ArrayReader b = cfg.array("b");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b.int64(1), 2);
    EXPECT_EQ(b.raw(0), "1");
    EXPECT_TRUE(r.ok()) << r.status().message();
}

TEST(JsonDecode, InvalidDocumentsAreErrors) {
    const std::string cases[] = {
        "",
        "{",
        "{\"a\":1,}",
        "{\"a\":1} trailing",
        std::string("{\"s\":\"\xff\xfe\"}"),   // invalid UTF-8 in a string
        std::string("{\"s\":\"\xc3\x28\"}"),   // broken two-byte sequence
        std::string("{\"\xed\xa0\x80\":1}"),  // encoded surrogate in a key
    };
    for (const auto& text : cases) {
        auto doc = openObject(text);
        ASSERT_FALSE(doc) << text;
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(doc.message().rfind("invalid JSON: ", 0), 0u) << doc.message();
    }
}

}  // namespace
}  // namespace velmora::json
