/*
 * Checks the layout of log lines, the joining of operands on standard error, and the exit status
 * after a fatal message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/logger.h"

TEST(Logger, LineHasLocalTimestampAndSingleLineFeed) {
    const std::regex layout(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello world\n)");
    EXPECT_TRUE(std::regex_match(velmora::log::formatLine("hello world"), layout));
    // regex_match has to cover the whole text, so a second line feed added after the caller's own
    // would fail here.
    EXPECT_TRUE(std::regex_match(velmora::log::formatLine("hello world\n"), layout));
}

TEST(Logger, OperandsJoinedByOneBlank) {
    testing::internal::CaptureStderr();
    velmora::log::println("Error checking access:", "boom", 42);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\S+ \S+ Error checking access: boom 42\n)"))) << out;
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
    EXPECT_EXIT(velmora::log::fatal("No IP"), testing::ExitedWithCode(1), "No IP");
}
