/*
 * Runs a table of texts through parseDecimalPort and compares either the port or the exact error.
 * Form is judged apart from range: one to five digits make a number, which must then lie within
 * 1-65535.
 */
#include "platform/port_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(ParseDecimalPort, TakesDecimalDigitsOnlyWithinTheRange) {
    struct Case {
        std::string text;
        int port;           // 0: refused
        const char* error;  // the reason when refused
    };
    // Leading zeros count towards the length: 00080 has five digits and gives 80, while 000080 has
    // six and is refused for its form. The explicit length 2 in the last row keeps the NUL, which
    // a plain literal would lose.
    const Case cases[] = {
        {"1", 1, nullptr},
        {"1080", 1080, nullptr},
        {"65535", 65535, nullptr},
        {"010", 10, nullptr},  // decimal, not octal
        {"00080", 80, nullptr},
        {"0", 0, "port outside 1-65535"},
        {"00000", 0, "port outside 1-65535"},
        {"65536", 0, "port outside 1-65535"},
        {"99999", 0, "port outside 1-65535"},
        {"", 0, "not a decimal integer"},
        {"000080", 0, "not a decimal integer"},  // more than five digits
        {"123456", 0, "not a decimal integer"},
        {"0x10", 0, "not a decimal integer"},
        {"+5", 0, "not a decimal integer"},
        {"-5", 0, "not a decimal integer"},
        {" 5", 0, "not a decimal integer"},
        {"5 ", 0, "not a decimal integer"},
        {"1e3", 0, "not a decimal integer"},
        {std::string("8\0", 2), 0, "not a decimal integer"},
    };
    for (const Case& c : cases) {
        auto got = parseDecimalPort(c.text);
        // No valid port is 0, so it can mark a refused row.
        if (c.port != 0) {
            ASSERT_TRUE(got) << c.text << ": " << got.message();
            EXPECT_EQ(got.value(), c.port) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.message(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace velmora
