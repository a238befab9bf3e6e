// The engine's console log lines as the terminal gets them.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_library.h"

namespace velmora::engine {
namespace {

TEST(EngineLogLine, ControlCharactersAreReplacedAndTheTextKept) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string raw, shown;
    };
    const Case cases[] = {
        {"2026/01/02 03:04:05 127.0.0.1:5000 accepted tcp:example.com:80\n",
         "2026/01/02 03:04:05 127.0.0.1:5000 accepted tcp:example.com:80\n"},
        {"2026/01/02 03:04:05 127.0.0.1:5000 accepted tcp:\x1b]0;t\x07\x1b[2J:80\n",
         "2026/01/02 03:04:05 127.0.0.1:5000 accepted tcp:" + fffd + "]0;t" + fffd + fffd + "[2J:80\n"},
        // A line feed inside a quoted value cannot start a line of its own.
        {"[Error] dial \"a\nb\" failed\n", "[Error] dial \"a" + fffd + "b\" failed\n"},
        // C1 controls and bytes that are not UTF-8.
        {"x\xC2\x9B" "31m \xFF y", "x" + fffd + "31m " + fffd + " y\n"},
        {"Zoë\n", "Zoë\n"},
        {"", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(engineLogLine(c.raw), c.shown) << c.raw;
}

}  // namespace
}  // namespace velmora::engine
