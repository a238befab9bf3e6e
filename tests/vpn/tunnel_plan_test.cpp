// The tunnel plan that `vpn start` hands to the tunnel program: its
// encoding, the sealed memory file it travels in, the exec that hands it
// over, and the tunnel program's refusal of anything else.
#include "vpn/tunnel_plan.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/netns.h"
#include "vpn/tunnel_handover.h"

namespace velmora::vpn {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::shellQuote;

// Takes one sample plan through each stage of the hand-over and compares what arrives with what
// was sent. Encoding and decoding are checked in memory first, then through the memory file that
// writeTunnelPlan fills and readTunnelPlan accepts. After that a forked child execs a script that
// prints its arguments and the plan, and the parent decodes the plan from that output. The last
// test runs the real tunnel program through the shell with unusable descriptors and looks for the
// reason it gives.
const std::string kTunnelProgram = std::string(VELMORA_BIN_DIR) + "/velmora-tunnel";

// No two fields hold the same value, so a decoder that swaps two of them fails expectSamePlan. The
// configuration holds line feeds of its own, so a line end alone cannot mark where a value stops.
TunnelPlan samplePlan() {
    TunnelPlan p;
    p.serverName = "Germany";
    p.dns1 = "10.14.0.1";
    p.dns2 = "fd00:0:0:1::1";
    p.endpoint = "198.51.100.10:51820";
    p.address = "198.51.100.10";
    p.ipv4 = "10.14.3.7/16";
    p.ipv6 = "fd00:0:0:1::3:7/64";
    p.uapiConfig = "private_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
                   "replace_peers=true\nendpoint=198.51.100.10:51820\n";
    return p;
}

void expectSamePlan(const TunnelPlan& a, const TunnelPlan& b) {
    EXPECT_EQ(a.serverName, b.serverName);
    EXPECT_EQ(a.dns1, b.dns1);
    EXPECT_EQ(a.dns2, b.dns2);
    EXPECT_EQ(a.endpoint, b.endpoint);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.ipv4, b.ipv4);
    EXPECT_EQ(a.ipv6, b.ipv6);
    // Compared inside EXPECT_TRUE, which prints only the expression when it fails; EXPECT_EQ would
    // print the values, and this one holds a private key.
    EXPECT_TRUE(a.uapiConfig == b.uapiConfig);
}

// Copies by size and not up to a NUL, so a value with zero bytes inside keeps its full length.
std::string text(const SecretText& s) { return std::string(s.data(), s.size()); }

TEST(TunnelPlan, EveryValueComesBackAsItWent) {
    struct Case {
        const char* what;
        void (*change)(TunnelPlan&);
    };
    const Case cases[] = {
        {"as the service sends it", [](TunnelPlan&) {}},
        {"empty values", [](TunnelPlan& p) { p = TunnelPlan{}; }},
        {"line feeds and a field header inside values",
         [](TunnelPlan& p) {
             // The dns1 value below looks like a dns2 field of length 3 holding "abc". A decoder
             // that searched for headers instead of stepping over values by their length would
             // take it for the real dns2.
             p.serverName = "Ger\nmany";
             p.dns1 = "dns2 3\nabc\n";
         }},
        {"NUL, control and non-UTF-8 bytes", [](TunnelPlan& p) { p.serverName = std::string("a\0b\x1b[31m\xff", 8); }},
        {"a long configuration", [](TunnelPlan& p) { p.uapiConfig.assign(200000, 'k'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TunnelPlan plan = samplePlan();
        c.change(plan);
        auto back = decodeTunnelPlan(encodeTunnelPlan(plan));
        ASSERT_TRUE(back) << back.message();
        expectSamePlan(back.value(), plan);
    }
}

TEST(TunnelPlan, DamagedTextIsRefusedWithWhatIsWrong) {
    const std::string good = text(encodeTunnelPlan(samplePlan()));
    // Cutting here keeps every field before uapi whole, so the cases that append their own uapi
    // header are refused for that field alone.
    const size_t uapiLength = good.find("uapi ");
    ASSERT_NE(uapiLength, std::string::npos);
    struct Case {
        std::string text;
        const char* expected;
    };
    // The appended lengths fail in different ways: "x" is no number, and the run of twenty nines
    // is above the 64-bit maximum of 18446744073709551615. 900 asks for more than the six bytes
    // that follow, and 3 ends after "abc", where a "d" stands in place of the line feed.
    const Case cases[] = {
        {"", "unknown format"},
        {"velmora-tunnel-plan 2\n" + good.substr(good.find('\n') + 1), "unknown format"},
        {good.substr(0, good.size() - 1), "cut short"},
        {good.substr(0, uapiLength), "lacks its uapi"},
        {good + "x", "bytes after its last field"},
        {good.substr(0, uapiLength) + "uapi x\n", "no valid length"},
        {good.substr(0, uapiLength) + "uapi 99999999999999999999\n", "no valid length"},
        {good.substr(0, uapiLength) + "uapi 900\nshort\n", "cut short"},
        {good.substr(0, uapiLength) + "uapi 3\nabcd\n", "cut short"},
    };
    for (const Case& c : cases) {
        SecretText damaged(c.text.data(), c.text.size());
        auto plan = decodeTunnelPlan(damaged);
        ASSERT_FALSE(plan) << c.text;
        EXPECT_NE(plan.message().find(c.expected), std::string::npos) << plan.message() << "\n" << c.text;
    }
}

TEST(TunnelPlan, TravelsInASealedMemoryFileClosedOnExec) {
    auto fd = writeTunnelPlan(samplePlan());
    ASSERT_TRUE(fd) << fd.message();
    const int n = fd.value().get();
    // The link of a memory file reads "/memfd:" and a name, not a path in a file system. Searching
    // backwards from position 0 can match only at the start, which makes this a prefix test.
    const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(n)).string();
    EXPECT_EQ(target.rfind("/memfd:", 0), 0u) << target;
    const int seals = ::fcntl(n, F_GET_SEALS);
    // F_SEAL_SEAL closes the set of seals itself; the other three fix the content and the length,
    // which is why the write below has to fail.
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_EQ(::write(n, "x", 1), -1);
    // With this flag a program started by some other exec does not inherit the private key. The
    // hand-over has to pass on a descriptor without it.
    EXPECT_NE(::fcntl(n, F_GETFD) & FD_CLOEXEC, 0);

    auto plan = readTunnelPlan(n);
    ASSERT_TRUE(plan) << plan.message();
    expectSamePlan(plan.value(), samplePlan());
}

TEST(TunnelPlan, OnlyASealedMemoryFileIsRead) {
    const SecretText encoded = encodeTunnelPlan(samplePlan());
    char tmpl[] = "/tmp/velmora-plan-XXXXXX";
    UniqueFd file(::mkstemp(tmpl));
    ASSERT_TRUE(file);
    ::unlink(tmpl);
    ASSERT_EQ(::write(file.get(), encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
    // The write left the offset at the end. Rewound, the file offers a complete and valid plan, so
    // the refusal can only come from the kind of file.
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    ASSERT_EQ(::write(writeEnd.get(), encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
    // With the last write end closed, a reader that did try the pipe would meet its end after the
    // plan instead of waiting for more.
    writeEnd.reset();

    for (int fd : {file.get(), readEnd.get(), -1}) {
        auto plan = readTunnelPlan(fd);
        ASSERT_FALSE(plan) << fd;
        EXPECT_EQ(plan.message(), "the tunnel plan is not in a sealed memory file");
    }
}

// The exec of the hand-over, into a script that shows what it got: the
// command line of the process it replaced, and the plan through the
// descriptor the environment names.
TEST(TunnelHandover, TheProgramGetsTheCommandLineAndThePlanDescriptor) {
    char tmpl[] = "/tmp/velmora-handover-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string script = dir + "/show";
    // The stream is a temporary and closes at the end of this statement; Linux refuses to exec a
    // file that is still open for writing. In the script, ls lists its own descriptors, which are
    // those it inherited, so the memfds line counts what came through the exec.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf 'arg:%s\\n' \"$@\"\n"
                             "printf 'fd:%s\\n' \"$" << kTunnelPlanFdVariable << "\"\n"
                             "ls -l /proc/self/fd/ | grep -c memfd: | sed 's/^/memfds:/'\n"
                             "cat /proc/self/fd/$" << kTunnelPlanFdVariable << "\n";
    fs::permissions(script, fs::perms::owner_all);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv(kTunnelPlanFdVariable, "stale", 1);
        // Returns only if the exec failed, so the exit below tells the two failures apart: 3 for
        // the expected start error, 4 for another message. The stale value set before must be
        // replaced by the real descriptor number.
        Error e = execTunnelProgram(script, samplePlan(), nullptr);
        ::_exit(e.message().find("cannot start the tunnel program") == 0 ? 3 : 4);
    }
    ::close(out[1]);
    std::string shown;
    char buf[4096];
    // Read to the end before waiting: a child blocked on a full pipe would never exit. The end
    // comes only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;

    // This test program's own arguments, after its name.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string arg, expectedArgs;
    // Drops the program name. If no arguments follow, expectedArgs stays empty and the comparison
    // below passes, although the script's printf still prints one bare "arg:" line.
    std::getline(cmdline, arg, '\0');
    while (std::getline(cmdline, arg, '\0')) expectedArgs += "arg:" + arg + "\n";
    EXPECT_EQ(shown.substr(0, expectedArgs.size()), expectedArgs) << shown;
    EXPECT_EQ(shown.find("fd:stale"), std::string::npos) << shown;
    // Exactly one memory file may reach the program, so a second copy of the plan's descriptor
    // left open would fail here.
    EXPECT_NE(shown.find("memfds:1\n"), std::string::npos) << shown;
    // The script prints the plan last, so it runs to the end of the output. The decoder refuses
    // extra bytes, so this also shows that nothing follows it.
    const std::string plan = shown.substr(shown.find("velmora-tunnel-plan"));
    auto decoded = decodeTunnelPlan(SecretText(plan.data(), plan.size()));
    ASSERT_TRUE(decoded) << decoded.message() << "\n" << shown;
    expectSamePlan(decoded.value(), samplePlan());

    // A program that cannot run: the error comes back, this process stays.
    Error missing = execTunnelProgram(dir + "/absent", samplePlan(), nullptr);
    EXPECT_EQ(missing.message(), "cannot start the tunnel program " + dir + "/absent: No such file or directory");
    fs::remove_all(dir);
}

TEST(TunnelHandover, TheTunnelProgramIsFoundBesideTheBinary) {
    auto found = findTunnelProgram();
    ASSERT_TRUE(found) << found.message();
    // The test binaries sit beside the programs in the build tree.
    EXPECT_EQ(found.value(), kTunnelProgram);
}

// Run alone, or with anything but a sealed plan, the tunnel program does
// nothing but say why.
TEST(TunnelProgram, RefusesToRunWithoutAPlanFromVpnStart) {
    char tmpl[] = "/tmp/velmora-plan-XXXXXX";
    UniqueFd file(::mkstemp(tmpl));
    ASSERT_TRUE(file);
    // The name is kept until the end of the test because the shell opens the file by its path in
    // the last case.
    const std::string planFile = tmpl;
    const SecretText encoded = encodeTunnelPlan(samplePlan());
    ASSERT_EQ(::write(file.get(), encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
    struct Case {
        std::string setup;
        const char* expected;
    };
    // The last two cases both name descriptor 7. Only the final one opens it, on a regular file
    // with a valid plan, and the answer must be the same.
    const Case cases[] = {
        {"env -u " + std::string(kTunnelPlanFdVariable), "velmora-tunnel runs only as part of `velmora-cli vpn start`"},
        {std::string("env ") + kTunnelPlanFdVariable + "=x", "the tunnel plan's descriptor: "},
        {std::string("env ") + kTunnelPlanFdVariable + "=7", "the tunnel plan is not in a sealed memory file"},
        {"exec 7<" + shellQuote(planFile) + "; env " + kTunnelPlanFdVariable + "=7",
         "the tunnel plan is not in a sealed memory file"},
    };
    for (const Case& c : cases) {
        test::CommandResult run = sh(c.setup + " " + shellQuote(kTunnelProgram) + " 2>&1");
        EXPECT_EQ(run.status, 1) << c.setup << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.setup << "\n" << run.output;
        // The refusal has to come before the program announces a start, not after it has begun
        // one.
        EXPECT_EQ(run.output.find("Starting tunnel"), std::string::npos) << run.output;
    }
    ::unlink(planFile.c_str());
}

}  // namespace
}  // namespace velmora::vpn
