/*
 * Starts real child processes through runForOutput and checks the exit status, the ending signal
 * and the captured standard output, then the error returned when no program can be started.
 */
#include "platform/child_output.h"

#include <gtest/gtest.h>

#include <csignal>

namespace velmora {
namespace {

TEST(ChildOutput, StatusSignalAndWhatWasSaid) {
    struct Case {
        const char* script;
        // Upper bound on the bytes kept. With 4, the ten digits come back as 0123 and the status
        // is still 0, so cutting the output short is not a failure.
        std::size_t maxBytes;
        // -1 when a signal ended the child; signal is 0 when it exited by itself.
        int status;
        int signal;
        std::string said;
    } cases[] = {
        {"printf 'one\\ntwo\\n'", 64, 0, 0, "one\ntwo\n"},
        {"printf partial; exit 3", 64, 3, 0, "partial"},
        {"printf 0123456789", 4, 0, 0, "0123"},
        // More than a pipe holds, past what is read: the child is not waited
        // on for ever.
        {"head -c 1000000 /dev/zero | tr '\\0' x; exit 0", 2, 0, 0, "xx"},
        // Standard error is not read.
        {"echo lost >&2; exit 1", 64, 1, 0, ""},
        {"printf before; kill -TERM $$", 64, -1, SIGTERM, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto ran = runForOutput({"/bin/sh", "-c", c.script}, c.maxBytes);
        ASSERT_TRUE(ran) << ran.message();
        EXPECT_EQ(ran.value().status, c.status);
        EXPECT_EQ(ran.value().signal, c.signal);
        EXPECT_EQ(ran.value().said, c.said);
    }
}

TEST(ChildOutput, AProgramThatCannotStartIsAnError) {
    auto ran = runForOutput({"/nonexistent/program"}, 64);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.message().find("/nonexistent/program"), std::string::npos) << ran.message();
    // An empty argument list names no program and is an error too.
    EXPECT_FALSE(runForOutput({}, 64));
}

}  // namespace
}  // namespace velmora
