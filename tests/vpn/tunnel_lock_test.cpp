// One tunnel at a time: the lock on a scratch path, across processes and
// across an exec.
#include "vpn/tunnel_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vpn/tunnel_state.h"

#include "tests/support/scratch_dir.h"

namespace velmora::vpn {
namespace {

namespace fs = std::filesystem;

class TunnelLockTest : public testing::Test {
protected:
    test::ScratchDir scratch_{"lock"};
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.path();
        path_ = root_ + "/run/tunnel.lock";
    }

    Result<std::optional<TunnelLock>> take(const std::string& location) const { return TunnelLock::take(location, path_); }

    std::string root_;
    std::string path_;
};

TEST_F(TunnelLockTest, SecondTakerIsToldWhoHoldsIt) {
    {
        auto first = take("Germany");
        ASSERT_TRUE(first) << first.message();
        ASSERT_TRUE(first.value());
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        auto record = parseTunnelState(text.str());
        ASSERT_TRUE(record) << record.message();
        EXPECT_EQ(record.value().location, "Germany");
        EXPECT_EQ(record.value().pid, ::getpid());

        // Another open description of the file, as another process has.
        auto second = take("United Kingdom");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.message(),
                  "A tunnel is already running (Germany, pid " + std::to_string(::getpid()) + "): stop it first");
    }
    auto again = take("United Kingdom");
    ASSERT_TRUE(again) << again.message();
    EXPECT_TRUE(again.value());
}

TEST_F(TunnelLockTest, HeldAcrossTheExecAndGoneWithTheProcess) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = TunnelLock::take("Germany", path_);
        if (!lock || !lock.value()) ::_exit(3);
        auto entry = lock.value()->handOver();
        if (!entry) ::_exit(4);
        // The program that replaces this one finds the lock in its
        // environment; the shell only checks that the descriptor is open.
        const std::string fd = entry.value().substr(entry.value().find('=') + 1);
        const std::string script = "test -e /proc/self/fd/" + fd + " && echo > /proc/self/fd/" +
                                   std::to_string(ready[1]) + " && exec sleep 60";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        ::_exit(5);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not get to its exec";
    ::close(ready[0]);

    auto refused = take("Sweden");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              "A tunnel is already running (Germany, pid " + std::to_string(child) + "): stop it first");

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto taken = take("Sweden");
    ASSERT_TRUE(taken) << taken.message();
    EXPECT_TRUE(taken.value());
}

TEST_F(TunnelLockTest, AdoptTakesOnlyTheLockItself) {
    auto lock = take("Germany");
    ASSERT_TRUE(lock && lock.value());
    const std::string other = root_ + "/other";
    std::ofstream(other) << "x";
    struct Case {
        const char* name;
        std::string fdText;
        const char* reason;
    };
    const int otherFd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(otherFd, 0);
    const Case cases[] = {
        {"not a number", "12x", "is not a number"},
        {"another file", std::to_string(otherFd), "is not the lock"},
        {"closed", "999", "cannot inspect"},
    };
    for (const Case& c : cases) {
        auto adopted = TunnelLock::adopt(c.fdText, path_);
        ASSERT_FALSE(adopted) << c.name;
        EXPECT_NE(adopted.message().find(c.reason), std::string::npos) << c.name << ": " << adopted.message();
    }
    // A descriptor of the lock file that does not hold the lock cannot
    // take it while the holder lives.
    const int stranger = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stranger, 0);
    auto adopted = TunnelLock::adopt(std::to_string(stranger), path_);
    ASSERT_FALSE(adopted);
    EXPECT_NE(adopted.message().find("held by another process"), std::string::npos) << adopted.message();
}

// A user without root may not write beside the lock: the start goes on
// without it (and fails later where the tunnel's privilege is checked).
TEST_F(TunnelLockTest, WithoutTheRightToWriteThereNoLockIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto lock = TunnelLock::take("Germany", path_);
        ::_exit(!lock ? 3 : lock.value() ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace velmora::vpn
