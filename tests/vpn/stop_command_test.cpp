// `vpn stop` against real processes named by a scratch state file, with the
// kill switch's lifting given.
#include "vpn/stop_command.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/file_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace velmora::vpn {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Points the stop command at a scratch state file and lock, and replaces the kill switch's lifting
// with a result each test chooses. No test here touches nftables or needs a real tunnel.
class StopCommandTest : public testing::Test {
protected:
    test::ScratchDir scratch_{"stop"};
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.path();
        sources_.statePath = root_ + "/tunnel.json";
        sources_.lockPath = root_ + "/tunnel.lock";
        // Reads lift_ when called, not now, so a test can still change it after SetUp.
        sources_.liftKillSwitch = [this]() -> Result<bool> { return lift_; };
    }

    // The state file of a "run" that is `child`.
    std::optional<TunnelStateFile> runningAs(const ChildProcess& child) {
        TunnelState s;
        s.location = "Germany";
        s.pid = child.pid();
        // Recorded beside the pid because a pid can be reused; the start time tells the two
        // processes apart.
        s.processStart = processStartTime(child.pid()).value_or(0);
        auto file = TunnelStateFile::create(s, sources_.statePath);
        EXPECT_TRUE(file) << file.message();
        if (!file) return std::nullopt;
        return std::move(file).value();
    }

    // What stopTunnelWith printed, and its result.
    std::pair<std::string, Status> stop() {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = ::open_memstream(&text, &size);
        Status st = stopTunnelWith(sources_, out);
        // The stream has to be closed first: text and size are only up to date after a flush or
        // close. The buffer then belongs to the caller, hence the free below.
        std::fclose(out);
        std::string printed(text, size);
        std::free(text);
        return {printed, st};
    }

    std::string root_;
    StopSources sources_;
    // False stands for "no block was there to lift", the usual case; true means one was lifted,
    // and an error means the attempt failed.
    Result<bool> lift_ = false;
};

TEST_F(StopCommandTest, NeitherARunNorABlockIsNoTunnelRunning) {
    auto [printed, st] = stop();
    EXPECT_EQ(printed, "No tunnel is running\n");
    ASSERT_FALSE(st);
    // The line above was already printed for the user, and reported() marks the error so that it
    // need not be printed again.
    EXPECT_TRUE(st.error().reported());
}

TEST_F(StopCommandTest, ALeftBlockIsLiftedWithOneLine) {
    lift_ = true;
    auto [printed, st] = stop();
    EXPECT_TRUE(st) << st.message();
    EXPECT_EQ(printed, "Lifted the kill switch left by a run that did not stop\n");
}

// The raw refusal from nftables would not tell the user what to do, so the message has to point to
// the privilege that vpn start needs.
TEST_F(StopCommandTest, ARefusedLiftNamesThePrivilege) {
    lift_ = Error("Could not process rule: Operation not permitted");
    auto [printed, st] = stop();
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find("same privilege as vpn start"), std::string::npos) << st.message();
}

TEST_F(StopCommandTest, TheRunGetsSigintAndIsAwaited) {
    auto child = ChildProcess::start({"sleep", "60"});
    ASSERT_TRUE(child) << child.message();
    auto file = runningAs(child.value());
    ASSERT_TRUE(file);
    auto [printed, st] = stop();
    EXPECT_TRUE(st) << st.message();
    EXPECT_EQ(printed, "Stopped the tunnel to Germany (pid " + std::to_string(child.value().pid()) + ")\n");
    // The child is reaped only here, so stop() had to accept a process that had exited but was not
    // yet waited for. The wait status then shows which signal ended it.
    const int status = child.value().wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST_F(StopCommandTest, ARunThatDoesNotEndInTimeIsAnError) {
    // Ignores SIGINT, as a run stuck in its teardown would not end.
    auto child = ChildProcess::start({"sh", "-c", "trap '' INT; echo ready; while :; do sleep 1; done"});
    ASSERT_TRUE(child) << child.message();
    // The shell prints "ready" after setting its trap. A SIGINT sent earlier would end it and the
    // test would miss its case.
    ASSERT_TRUE(child.value().readLine(20s));
    auto file = runningAs(child.value());
    ASSERT_TRUE(file);
    // Shortens the wait so that the test need not sit through the normal one.
    sources_.patience = 300ms;
    auto [printed, st] = stop();
    ASSERT_FALSE(st);
    EXPECT_NE(st.message().find("did not stop within"), std::string::npos) << st.message();
    // Running out of patience must not lead to a stronger signal: the process is left alive.
    EXPECT_TRUE(child.value().running());
}

// A run still starting holds the lock before its state file exists: its
// block is its own and stays.
TEST_F(StopCommandTest, ABlockIsNotLiftedWhileARunHoldsTheLock) {
    auto held = FileLock::tryTake(sources_.lockPath, 0644);
    ASSERT_TRUE(held && held.value()) << held.message();
    bool lifted = false;
    // Replaces the fixture's lift with one that records the call, since the message alone would
    // not show whether the block was touched.
    sources_.liftKillSwitch = [&]() -> Result<bool> {
        lifted = true;
        return true;
    };
    auto [printed, st] = stop();
    EXPECT_FALSE(st);
    EXPECT_FALSE(lifted);
    EXPECT_NE(st.message().find("A tunnel is starting"), std::string::npos) << st.message();

    // Releases the lock and changes nothing else, so the lift that now succeeds shows that the
    // lock was what held it back.
    held.value().reset();
    auto [after, st2] = stop();
    EXPECT_TRUE(st2) << st2.message();
    EXPECT_TRUE(lifted);
    EXPECT_EQ(after, "Lifted the kill switch left by a run that did not stop\n");
}

}  // namespace
}  // namespace velmora::vpn
