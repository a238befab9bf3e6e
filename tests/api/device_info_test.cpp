// Decoding of the device-information answer.
#include "api/device_info.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// Member names match in any letter case, and an absent or null member leaves its default. A member
// of the wrong type fails the whole decoding, even when the others are good.
TEST(ParseDeviceInfoJSON, DecodingTable) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        // The id is a float with 24 significant bits. 16777217 lies halfway between 16777216 and
        // 16777218 and rounds to the even neighbour, 16777216. 1e39 exceeds the largest float,
        // about 3.4e38, and is refused rather than turned into infinity.
        float id;
        const char* firstName;
        const char* pin;
        const char* regdev;
    } cases[] = {
        {"full answer", R"({"customer":{"id":42,"first_name":"Ann"},"pin":"1234","device_info":{"regdev":"linux:u:h:0.0.1"}})",
         true, 42, "Ann", "1234", "linux:u:h:0.0.1"},
        {"customer null", R"({"customer":null,"pin":"1","device_info":{"regdev":"r"}})", true, 0, "", "1", "r"},
        {"customer absent", R"({"pin":"1","device_info":{"regdev":"r"}})", true, 0, "", "1", "r"},
        {"keys in other case", R"({"Customer":{"ID":3,"First_Name":"Bo"},"PIN":"9","Device_Info":{"RegDev":"x"}})",
         true, 3, "Bo", "9", "x"},
        {"extra members ignored", R"({"pin":"1","other":[1,{"a":2}],"customer":{"id":1,"x":"y"}})", true, 1, "",
         "1", ""},
        {"id 2^24+1 rounds", R"({"customer":{"id":16777217}})", true, 16777216.0f, "", "", ""},
        {"null body", "null", true, 0, "", "", ""},
        {"id as string", R"({"customer":{"id":"42","first_name":"Ann"},"pin":"1"})", false, 0, "", "", ""},
        {"pin as number", R"({"customer":{"id":1},"pin":1234})", false, 0, "", "", ""},
        {"regdev as number", R"({"pin":"1","device_info":{"regdev":5}})", false, 0, "", "", ""},
        {"id beyond float", R"({"pin":"1","customer":{"id":1e39}})", false, 0, "", "", ""},
        {"empty body", "", false, 0, "", "", ""},
        {"not JSON", "<html>", false, 0, "", "", ""},
        {"an array", "[]", false, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = parseDeviceInfoJSON(c.body);
        ASSERT_EQ(r.isOk(), c.ok) << c.name << (r ? "" : ": " + r.message());
        // For bodies that must fail, the remaining columns of the table are only fillers and are
        // not compared.
        if (!r) continue;
        // Exact comparison works because the expected ids are whole numbers that a float holds
        // exactly.
        EXPECT_EQ(r.value().Customer.Id, c.id) << c.name;
        EXPECT_EQ(r.value().Customer.FirstName, c.firstName) << c.name;
        EXPECT_EQ(r.value().pin, c.pin) << c.name;
        EXPECT_EQ(r.value().deviceInfo.Regdev, c.regdev) << c.name;
    }
}

TEST(ParseDeviceInfoJSON, ErrorNamesTheMember) {
    auto r = parseDeviceInfoJSON(R"({"customer":{"id":"42"}})");
    ASSERT_FALSE(r);
    // The error gives the dotted path from the top of the answer, so a bad id inside customer can
    // be told from other members. Only this part of the message is fixed.
    EXPECT_NE(r.message().find("customer.id"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace velmora::api
