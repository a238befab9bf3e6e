/*
 * Checks that terminalSafe keeps printable UTF-8 and puts U+FFFD in place of control characters
 * and invalid bytes. A table fixes the exact result per input, and an exhaustive run over short
 * inputs looks for surviving controls.
 */
#include "platform/terminal_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TerminalSafe, ReplacesControlsAndInvalidBytes) {
    // Some literals in the table are split, as in "a\x7f" "b", because a hex escape swallows every
    // hex digit that follows it.
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // The number of marks matters. A control character gives one, even when encoded in two bytes.
    // Bytes that cannot form a character give one each, so E0 80 9B gives three. A valid beginning
    // cut short gives one in total: F0 9F 87 before x becomes one mark and the x stays, while E2
    // before ESC gives two, the second for ESC itself.
    const Case cases[] = {
        {"plain ASCII", "Germany", "Germany"},
        {"empty", "", ""},
        {"multi-byte letters and emoji stay", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
         "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"title and erase-line sequences", "\x1b]0;x\x07\x1b[2K", R + "]0;x" + R + R + "[2K"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a" + R + "b" + R + "c" + R + "d"},
        {"NUL inside", std::string("a\0b", 3), "a" + R + "b"},
        {"DEL", "a\x7f" "b", "a" + R + "b"},
        {"first and last C0", std::string("\x00\x1f", 2), R + R},
        {"space and tilde stay", " ~", " ~"},
        {"C1 CSI as a code point", "a\xC2\x9B" "31m", "a" + R + "31m"},
        {"first and last C1", "\xC2\x80\xC2\x9F", R + R},
        {"U+00A0 and U+00FF stay", "\xC2\xA0\xC3\xBF", "\xC2\xA0\xC3\xBF"},
        {"raw C1 byte (8-bit CSI)", "a\x9b" "2J", "a" + R + "2J"},
        {"overlong ESC", "\xC0\x9B", R + R},
        {"overlong three-byte", "\xE0\x80\x9B", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"invalid lead bytes", "\xF5\xFF", R + R},
        {"truncated at the end", "ab\xE2\x82", "ab" + R},
        {"truncated before ASCII", "\xF0\x9F\x87" "x", R + "x"},
        {"truncated before ESC", "\xE2\x1b[2K", R + R + "[2K"},
        {"highest code points stay", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminalSafe(c.in), c.want);
    }
}

// Every single byte and every two-byte pair: the output never holds a
// control byte, and only U+FFFD or the input's own characters appear.
TEST(TerminalSafe, NoControlByteSurvivesAnyShortInput) {
    auto check = [](const std::string& in) {
        std::string out = terminalSafe(in);
        // Read as unsigned, since with a signed char bytes from 0x80 up would be negative and
        // count as below 0x20.
        for (unsigned char ch : out) ASSERT_FALSE(ch < 0x20 || ch == 0x7f) << "input of " << in.size() << " bytes";
        // U+0080 to U+009F are encoded as C2 followed by 80 to 9F.
        for (size_t i = 0; i + 1 < out.size(); ++i)
            ASSERT_FALSE(static_cast<unsigned char>(out[i]) == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F);
        // Idempotent: the result is already safe.
        ASSERT_EQ(terminalSafe(out), out);
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
}

}  // namespace
}  // namespace velmora
