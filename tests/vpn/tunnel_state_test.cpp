// The state file of a running tunnel and the `status` command, on a
// scratch directory with a stand-in UAPI answer.
#include "vpn/tunnel_state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vpn/status_command.h"

#include "tests/support/scratch_dir.h"

namespace velmora::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes state files for a tunnel, reads them back and checks what the status command makes of
// them. Each test has its own scratch directory, and path_ lies in a subdirectory that SetUp does
// not make, so TunnelStateFile::create has to make it. sample() describes the test process itself,
// which is alive, so readRunningTunnel accepts its file as that of a running tunnel; tests change
// the pid or the start time to get other answers. The file goes when its TunnelStateFile is
// destroyed, which is why the tests hold that object in an inner scope or for one loop pass.
class TunnelStateTest : public testing::Test {
protected:
    test::ScratchDir scratch_{"state"};
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.path();
        path_ = root_ + "/run/tunnel.json";
    }

    // The pid and the start time must both belong to a live process for the file to count, so they
    // come from this one. The socket need not exist: the status test answers the query itself.
    static TunnelState sample() {
        TunnelState s = TunnelState::ofThisProcess();
        s.location = "Germany";
        s.endpoint = "198.51.100.10:51820";
        s.uapiSocket = "/var/run/wireguard/utun.sock";
        return s;
    }
    // A file that cannot be opened reads as an empty string, so callers see a failed comparison
    // and not an error.
    static std::string slurp(const std::string& path) {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // A pid that is surely gone: a child that has been waited for.
    static pid_t deadPid() {
        pid_t child = ::fork();
        // _exit skips the exit handlers and buffered output inherited from the test process, which
        // would otherwise run or appear twice.
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }

    std::string root_;
    std::string path_;
};

TEST_F(TunnelStateTest, WrittenReadableByAllRemovedAtTheEnd) {
    const mode_t old = ::umask(077);  // a strict umask must not hide the file from status
    {
        // The old mask is put back before the first ASSERT, since an early return would leave 077
        // in force for later tests.
        auto file = TunnelStateFile::create(sample(), path_);
        ::umask(old);
        ASSERT_TRUE(file) << file.message();
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        // Under a mask of 077 a file asked for with 0644 comes out as 0600, and a directory asked
        // for with 0755 as 0700. These modes therefore hold only if create does not leave them to
        // the mask.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ASSERT_EQ(::stat((root_ + "/run").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_NE(slurp(path_).find("\"dns\": []"), std::string::npos) << slurp(path_);

        auto read = readRunningTunnel(path_);
        ASSERT_TRUE(read) << read.message();
        ASSERT_TRUE(read.value());
        EXPECT_EQ(read.value()->location, "Germany");
        EXPECT_EQ(read.value()->endpoint, "198.51.100.10:51820");
        EXPECT_EQ(read.value()->pid, ::getpid());
        EXPECT_TRUE(read.value()->dns.empty());
        EXPECT_EQ(read.value()->killSwitch, "off");

        // Changes the file in place of the caller: the new servers are read back through the path,
        // not from the object.
        ASSERT_TRUE(file.value().setDns({"10.14.0.1", "fd00:0:0:1::1"}));
        auto again = readRunningTunnel(path_);
        ASSERT_TRUE(again && again.value());
        EXPECT_EQ(again.value()->dns, (std::vector<std::string>{"10.14.0.1", "fd00:0:0:1::1"}));
        // Only the file itself is left: no temporary beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/run"), fs::directory_iterator()), 1);
    }
    // The object has left its scope, and its destructor has removed the file.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(TunnelStateTest, AFileOfARunThatIsGoneIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(TunnelState&)> change;
    };
    // The second case keeps this live pid and moves only the start time by one, so a check of the
    // pid alone would wrongly report a running tunnel.
    const Case cases[] = {
        {"pid gone", [](TunnelState& s) { s.pid = deadPid(); }},
        {"pid reused by another process", [](TunnelState& s) { s.processStart += 1; }},
    };
    for (const Case& c : cases) {
        TunnelState s = sample();
        c.change(s);
        fs::create_directories(root_ + "/run");
        // Written directly, so no TunnelStateFile owns it and it stays until the next case
        // overwrites it or the test removes it.
        std::ofstream(path_) << s.toJson();
        auto read = readRunningTunnel(path_);
        ASSERT_TRUE(read) << c.name << ": " << read.message();
        // A leftover file is not an error: the read succeeds and holds no state. The missing file
        // below gives the same answer, while a pid that is not a number makes the read itself
        // fail.
        EXPECT_FALSE(read.value()) << c.name;
    }
    fs::remove(path_);
    auto absent = readRunningTunnel(path_);
    ASSERT_TRUE(absent) << absent.message();
    EXPECT_FALSE(absent.value());
    std::ofstream(path_) << "{\"pid\": \"twelve\"}";
    EXPECT_FALSE(readRunningTunnel(path_));
}

TEST_F(TunnelStateTest, AFileThatALaterRunReplacedIsLeftToIt) {
    {
        auto file = TunnelStateFile::create(sample(), path_);
        ASSERT_TRUE(file) << file.message();
        TunnelState later = sample();
        later.pid = ::getppid();  // alive, and not this process
        later.processStart = processStartTime(later.pid).value_or(0);
        // Truncates and rewrites the same file, so its inode does not change. Only the content
        // tells the first owner's destructor that the file now belongs to another process.
        std::ofstream(path_) << later.toJson();
    }
    EXPECT_TRUE(fs::exists(path_));
}

TEST_F(TunnelStateTest, StatusTellsNoTunnelOrDescribesTheRunningOne) {
    struct Case {
        const char* name;
        bool running;
        Result<std::string> answer;
        // Passed back through the query's out parameter. It separates two failed queries: a denied
        // one makes status fail, while a silent device still gives a description without live
        // figures.
        bool denied;
        bool ok;
        std::vector<std::string> printed;
        std::string error;  // a part of the error's message
    };
    const std::string answer =
        "private_key=aa\npublic_key=bb\nendpoint=198.51.100.10:51820\nlast_handshake_time_sec=1000\n"
        "last_handshake_time_nsec=0\nrx_bytes=1436\ntx_bytes=2180\nerrno=0\n\n";
    const Case cases[] = {
        {"none", false, answer, false, false, {"No tunnel is running\n"}, "No tunnel is running"},
        {"running", true, answer, false, true,
         {"Tunnel to Germany is running (pid ", "endpoint: 198.51.100.10:51820\n", "running since: ",
          "latest handshake: 5 s ago\n", "received: 1436 bytes\nsent: 2180 bytes\n", "DNS servers: none set\n"},
         ""},
        {"no privilege", true, Error("connect /var/run/wireguard/utun.sock: Permission denied"), true, false, {},
         "status needs the same privilege as vpn start"},
        {"device silent", true, Error("read from /var/run/wireguard/utun.sock: Resource temporarily unavailable"),
         false, true, {"live figures: not available (read from", "DNS servers: none set\n"}, ""},
    };
    for (const Case& c : cases) {
        // Declared outside the if so that the state file lasts through printStatus. It is
        // destroyed at the end of the pass, so the next case starts without one.
        std::optional<TunnelStateFile> file;
        if (c.running) {
            auto created = TunnelStateFile::create(sample(), path_);
            ASSERT_TRUE(created) << created.message();
            file.emplace(std::move(created).value());
        }
        StatusSources sources;
        sources.statePath = path_;
        sources.queryUapi = [&c](const std::string& path, bool* denied) {
            EXPECT_EQ(path, "/var/run/wireguard/utun.sock");
            *denied = c.denied;
            return c.answer ? Result<SecretText>(SecretText(c.answer.value())) : Result<SecretText>(c.answer.error());
        };
        // The clock is fixed at 1005 s and the answer puts the handshake at 1000 s, which gives
        // the "5 s ago" expected above.
        sources.now = [] { return std::chrono::system_clock::time_point(1005s); };
        testing::internal::CaptureStdout();
        Status st = printStatus(sources, stdout);
        // Ends the capture before the checks, so that their failure messages reach the real output
        // and do not mix with the text under test.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st.isOk(), c.ok) << c.name;
        for (const std::string& text : c.printed) EXPECT_NE(out.find(text), std::string::npos) << c.name << "\n" << out;
        if (!c.ok) {
            EXPECT_NE(st.message().find(c.error), std::string::npos) << c.name << ": " << st.message();
            // What was printed is not printed again by the command line.
            EXPECT_EQ(st.error().reported(), !out.empty()) << c.name;
        }
    }
}

TEST(DescribeTunnel, NamesTheDnsServersAndAMissingHandshake) {
    TunnelState s;
    s.location = "Germany";
    s.endpoint = "198.51.100.10:51820";
    s.startedAt = 1000;
    s.pid = 42;
    s.dns = {"10.14.0.1", "fd00:0:0:1::1"};
    TunnelFigures fresh;
    // The handshake is left unset, which has to read as "none yet" and not as an age counted from
    // the epoch.
    fresh.endpoint = "198.51.100.10:51820";
    // Started at 1000 s and described at 1125 s, hence the 125 s expected below. The state is
    // passed in directly, so pid 42 need not be a live process.
    const std::string text = describeTunnel(s, fresh, std::chrono::system_clock::time_point(1125s));
    EXPECT_NE(text.find("latest handshake: none yet\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" (125 s)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS servers: 10.14.0.1, fd00:0:0:1::1\n"), std::string::npos) << text;
}

TEST_F(TunnelStateTest, KillSwitchModeTravelsToStatus) {
    TunnelState s = sample();
    s.killSwitch = "allow-lan";
    auto back = parseTunnelState(s.toJson());
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(back.value().killSwitch, "allow-lan");
    // The figures are an error here, as when the device does not answer; the kill switch line
    // comes from the state and must still appear.
    const std::string text = describeTunnel(back.value(), Error("none"), std::chrono::system_clock::now());
    EXPECT_NE(text.find("kill switch: allow-lan\n"), std::string::npos) << text;
    // A file written before the setting existed reads as off.
    auto old = parseTunnelState(R"({"location":"Germany","pid":1,"dns":[]})");
    // That text has only three keys, so the parser must also accept a state without an endpoint, a
    // socket or a start time.
    ASSERT_TRUE(old) << old.message();
    EXPECT_EQ(old.value().killSwitch, "off");
}

TEST_F(TunnelStateTest, StatusWithoutATunnelNamesAKillSwitchLeftBehind) {
    for (bool left : {false, true}) {
        StatusSources sources;
        sources.statePath = path_;
        // Replaces the look at the system with a fixed answer. No state file exists in either
        // pass, so this answer alone decides whether the second line is printed.
        sources.killSwitchLeft = [left] { return left; };
        testing::internal::CaptureStdout();
        Status st = printStatus(sources, stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        // Status fails in both passes: a kill switch left on does not count as a running tunnel.
        EXPECT_FALSE(st);
        // Compares the whole output, so a stray extra line fails as well as a missing one.
        EXPECT_EQ(out, left ? "No tunnel is running\nkill switch: on, left by a run that did not stop "
                              "(velmora-cli vpn stop lifts it)\n"
                            : "No tunnel is running\n");
    }
}

}  // namespace
}  // namespace velmora::vpn
