// The /etc/resolv.conf swap on files in a private temporary directory.
#include "hostnet/dns/resolv_conf_swap.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"
#include "hostnet/dns/tunnel_dns.h"

namespace velmora::hostnet {
namespace {

namespace fs = std::filesystem;

// The comment, search and options lines are there so that a restore which rebuilt only the name
// servers would be noticed.
const std::string kOriginal = "# the administrator's\nnameserver 192.168.77.1\nsearch lan\noptions ndots:2\n";
const std::vector<std::string> kServers{"10.14.0.1", "fd00:0:0:1::1"};

// Gives each test a directory of its own that plays the part of /etc. The live file and the saved
// original are neighbours in it, so one listing shows both names and any leftover.
class ResolvConfSwapTest : public testing::Test {
protected:
    test::ScratchDir scratch_{"resolv"};
    void SetUp() override {
        // With an empty path the names below would become files in the root directory; a fatal
        // failure here keeps the test body from running.
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        paths_.file = dir_ + "/resolv.conf";
        paths_.saved = dir_ + "/resolv.conf.velmora-saved";
    }

    static void write(const std::string& path, const std::string& text) { test::writeFileText(path, text); }
    static std::string read(const std::string& path) { return test::readFileText(path); }
    // Every name in the directory: nothing of ours may be left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Uses lstat, so a symbolic link gives its own inode and not that of its target. A missing
    // name gives 0, so a match means something only when the name exists.
    static ino_t inode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string dir_;
    ResolvConfPaths paths_;
};

TEST_F(ResolvConfSwapTest, SwapsAndRestoresTheOriginalByteForByte) {
    write(paths_.file, kOriginal);
    // A mode other than the 0644 of the tunnel's file, so that a restored mode can be told from
    // one left behind by the swap.
    ASSERT_EQ(::chmod(paths_.file.c_str(), 0640), 0);
    const ino_t original = inode(paths_.file);
    {
        auto swap = ResolvConfSwap::apply(paths_, kServers);
        ASSERT_TRUE(swap) << swap.message();
        const std::string now = read(paths_.file);
        EXPECT_EQ(now, tunnelResolvConfText(kServers, paths_));
        EXPECT_EQ(nameServersIn(now), kServers);
        EXPECT_NE(now.find(paths_.saved), std::string::npos) << now;
        EXPECT_EQ(read(paths_.saved), kOriginal);
        // The same inode under the saved name shows that the original itself was kept, not a copy,
        // so its owner and mode stay with it.
        EXPECT_EQ(inode(paths_.saved), original);
        struct stat st {};
        ASSERT_EQ(::stat(paths_.file.c_str(), &st), 0);
        // Programs of other users resolve names through this file, so it must be readable to them
        // even though the original was 0640.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(entries(), (std::vector<std::string>{"resolv.conf", "resolv.conf.velmora-saved"}));
    }  // scope exit restores
    EXPECT_EQ(read(paths_.file), kOriginal);
    EXPECT_EQ(inode(paths_.file), original);
    struct stat st {};
    ASSERT_EQ(::stat(paths_.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
}

// At the stop the newest file of the machine's own comes back: the
// original, unless another program put a file of its own in place since.
TEST_F(ResolvConfSwapTest, ChangedFileAtTheStop) {
    // An empty expected text means the content is not compared, as for the link, whose target does
    // not exist. originalSetAside says that the other writer's file wins and the original goes to
    // a new name.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        std::string expected;  // the file's text after the stop
        bool originalSetAside;
    };
    // The edited file keeps its inode but has other text; the identical one has the tunnel's text
    // but another inode. Both still give way to the original, so neither sign alone may be
    // required to recognise the tunnel's file.
    const Case cases[] = {
        {"replaced by another writer",
         [](const std::string& p) {
             write(p + ".x", "nameserver 9.9.9.9\n");
             fs::rename(p + ".x", p);
         },
         "nameserver 9.9.9.9\n", true},
        {"replaced by a link", [](const std::string& p) {
             fs::remove(p);
             fs::create_symlink("elsewhere", p);
         }, "", true},
        // Still this program's text, naming servers only the tunnel reaches.
        {"edited in place", [](const std::string& p) { std::ofstream(p, std::ios::app) << "nameserver 9.9.9.9\n"; },
         kOriginal, false},
        {"replaced with identical bytes",
         [this](const std::string& p) {
             write(p + ".x", tunnelResolvConfText(kServers, paths_));
             fs::rename(p + ".x", p);
         },
         kOriginal, false},
        {"deleted", [](const std::string& p) { fs::remove(p); }, kOriginal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty directory, because the name of a set-aside original from
        // the case before is not known in advance.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        write(paths_.file, kOriginal);
        auto swap = ResolvConfSwap::apply(paths_, kServers);
        ASSERT_TRUE(swap) << swap.message();
        c.change(paths_.file);
        // Called by hand to get the status, which a restore at scope exit could not return.
        const Status restored = swap.value().restore();
        // symlink_status does not follow links, so a dangling link left under the saved name would
        // count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.saved)));
        if (c.originalSetAside) {
            // Keeping another writer's file is reported as a failure, so that the message can tell
            // which file stayed and where the original went.
            ASSERT_FALSE(restored);
            EXPECT_NE(restored.message().find("Kept " + paths_.file), std::string::npos) << restored.message();
            const std::vector<std::string> names = entries();
            // Fatal on a wrong count, as the next lines index both names.
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[0], "resolv.conf");
            // rfind at position 0 tests for a prefix; the suffix after the dot is left open.
            EXPECT_EQ(names[1].rfind("resolv.conf.velmora-saved.", 0), 0u) << names[1];
            EXPECT_NE(restored.message().find(names[1]), std::string::npos) << restored.message();
            EXPECT_EQ(read(dir_ + "/" + names[1]), kOriginal);
        } else {
            EXPECT_TRUE(restored) << restored.message();
            EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(read(paths_.file), c.expected);
        }
        // This holds after a first call that failed as well: the second does not repeat the
        // failure.
        EXPECT_TRUE(swap.value().restore()) << "runs once";
    }
}

// A DHCP client renews its lease while the tunnel runs: its file is kept
// for the stop, and the tunnel's file goes back in place.
TEST_F(ResolvConfSwapTest, ReplacementDuringTheRunIsKeptForTheStop) {
    write(paths_.file, kOriginal);
    auto swap = ResolvConfSwap::apply(paths_, kServers);
    ASSERT_TRUE(swap) << swap.message();
    const std::string ours = tunnelResolvConfText(kServers, paths_);
    // With the tunnel's file untouched the call changes nothing, so it can be made without knowing
    // whether anything happened.
    auto kept = swap.value().keepReplacement();
    ASSERT_TRUE(kept) << kept.message();
    EXPECT_EQ(kept.value(), ResolvConfSwap::Kept::Nothing);

    // Two leases in a row show that the newest one takes the saved name. The listing below has
    // just two entries, so the file saved before it, at first the administrator's original, is
    // gone by then.
    for (const char* lease : {"nameserver 192.168.1.1\n", "nameserver 192.168.1.2\n"}) {
        write(paths_.file + ".dhcp", lease);
        // Noted before the rename, which keeps the inode, so the later check proves that the
        // newcomer's own file was saved and not a copy of its text.
        const ino_t newcomer = inode(paths_.file + ".dhcp");
        fs::rename(paths_.file + ".dhcp", paths_.file);
        kept = swap.value().keepReplacement();
        ASSERT_TRUE(kept) << kept.message();
        EXPECT_EQ(kept.value(), ResolvConfSwap::Kept::Newcomer);
        EXPECT_EQ(read(paths_.file), ours);
        EXPECT_EQ(read(paths_.saved), lease);
        EXPECT_EQ(inode(paths_.saved), newcomer);
        EXPECT_EQ(entries(), (std::vector<std::string>{"resolv.conf", "resolv.conf.velmora-saved"}));
    }
    // Written in place (a script's `cat >`): that text is the machine's too.
    write(paths_.file, "nameserver 192.168.1.3\n");
    // The write went into the tunnel's own file, so only its text gives the change away. Unlike
    // the edit at the stop, none of the tunnel's lines are left in it.
    kept = swap.value().keepReplacement();
    ASSERT_TRUE(kept) << kept.message();
    EXPECT_EQ(kept.value(), ResolvConfSwap::Kept::Newcomer);
    EXPECT_EQ(read(paths_.file), ours);
    EXPECT_EQ(read(paths_.saved), "nameserver 192.168.1.3\n");

    fs::remove(paths_.file);
    // A deletion brings no new content: the tunnel's file is put back and the saved file remains
    // the last one kept, as the restore below shows.
    kept = swap.value().keepReplacement();
    ASSERT_TRUE(kept) << kept.message();
    EXPECT_EQ(kept.value(), ResolvConfSwap::Kept::PutBack);
    EXPECT_EQ(read(paths_.file), ours);

    ASSERT_TRUE(swap.value().restore());
    EXPECT_EQ(read(paths_.file), "nameserver 192.168.1.3\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
}

// The same through the guard a run holds: the watch notices a `mv -f` on
// its own, with no call from the tunnel.
TEST_F(ResolvConfSwapTest, TunnelDnsGuardWatchesForReplacements) {
    write(paths_.file, kOriginal);
    const std::string ours = tunnelResolvConfText(kServers, paths_);
    {
        // Nothing exists at the no-bus path, so systemd-resolved cannot be reached there and the
        // guard falls back to swapping the file.
        TunnelDnsOptions options{true, paths_, {dir_ + "/no-bus", VELMORA_BIN_DIR "/velmora_test_resolved_helper"}};
        TunnelDns dns = TunnelDns::set(options, kServers, "lo");
        ASSERT_EQ(read(paths_.file), ours);
        // Written under another name and then renamed, so the watch never meets a half-written
        // file in place.
        write(dir_ + "/new", "nameserver 192.168.1.1\n");
        fs::rename(dir_ + "/new", paths_.file);
        // Generous: a loaded machine may hold the watch's thread a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read(paths_.file) != ours && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read(paths_.file), ours);
        // Read without a further wait, so the newcomer has to be under the saved name before the
        // tunnel's text appears again.
        EXPECT_EQ(read(paths_.saved), "nameserver 192.168.1.1\n");
    }
    EXPECT_EQ(read(paths_.file), "nameserver 192.168.1.1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
}

TEST_F(ResolvConfSwapTest, SymlinkIsMovedAsideAndComesBackAsTheLink) {
    // A resolver manager's file the link points at; it is never written.
    const std::string managed = dir_ + "/managed-resolv.conf";
    write(managed, kOriginal);
    // The target is relative, so the link works only from this directory; moving it to a
    // neighbouring name keeps it valid.
    fs::create_symlink("managed-resolv.conf", paths_.file);
    {
        auto swap = ResolvConfSwap::apply(paths_, kServers);
        ASSERT_TRUE(swap) << swap.message();
        // If the link were still in place, writing the tunnel's text would go through it into the
        // manager's file.
        EXPECT_FALSE(fs::is_symlink(paths_.file));
        EXPECT_EQ(read(paths_.file), tunnelResolvConfText(kServers, paths_));
        ASSERT_TRUE(fs::is_symlink(paths_.saved));
        EXPECT_EQ(fs::read_symlink(paths_.saved), "managed-resolv.conf");
        // The manager goes on writing its own file meanwhile.
        write(managed, kOriginal + "nameserver 192.168.77.9\n");
    }
    ASSERT_TRUE(fs::is_symlink(paths_.file));
    EXPECT_EQ(fs::read_symlink(paths_.file), "managed-resolv.conf");
    // The line added during the swap is visible, because what came back is the link and not a
    // snapshot of its target.
    EXPECT_EQ(read(paths_.file), kOriginal + "nameserver 192.168.77.9\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.saved)));
}

TEST_F(ResolvConfSwapTest, RefusesWithoutChangingAnything) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    // A missing file leaves nothing to restore later, and an existing saved file may be the only
    // copy of an earlier original, so both stop the swap.
    const Case cases[] = {
        {"no original", [] {}, "does not exist"},
        {"a saved original already there",
         [this] {
             write(paths_.file, kOriginal);
             write(paths_.saved, "older\n");
         },
         "already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(paths_.file);
        fs::remove(paths_.saved);
        c.prepare();
        const std::vector<std::string> before = entries();
        // Stays empty when there is no file, which skips the text comparison at the end; the
        // listing still shows that none was made.
        const std::string text = fs::exists(paths_.file) ? read(paths_.file) : "";
        auto swap = ResolvConfSwap::apply(paths_, kServers);
        ASSERT_FALSE(swap);
        EXPECT_NE(swap.message().find(c.reason), std::string::npos) << swap.message();
        EXPECT_EQ(entries(), before);
        if (!text.empty()) {
            EXPECT_EQ(read(paths_.file), text);
        }
    }
}

// A run that was killed leaves its file and the saved original; the next
// start puts the original back, and only over a file that is still ours.
class KilledRunTest : public ResolvConfSwapTest {
protected:
    // A child process swaps the file, then is killed with the swap live.
    void swapInAKilledProcess() {
        // The swap is made in a child because SIGKILL ends a process without running destructors,
        // so the restore at scope exit never happens and both files stay behind.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto swap = ResolvConfSwap::apply(paths_, kServers);
            // _exit ends the child without running the fixture's cleanup, which belongs to the
            // parent. The parent then sees a normal exit with status 3 instead of a signal, and
            // fails.
            if (!swap) ::_exit(3);
            // A scratch file as a run killed during a swap leaves it.
            write(dir_ + "/.resolv.conf.velmora-new", "nameserver 10.");
            ::raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // A fatal failure here returns only from this helper, not from the test that called it.
        ASSERT_EQ(read(paths_.saved), kOriginal);
    }
};

TEST_F(KilledRunTest, NextStartRestoresTheOriginal) {
    write(paths_.file, kOriginal);
    const ino_t original = inode(paths_.file);
    swapInAKilledProcess();
    auto recovered = recoverResolvConf(paths_);
    ASSERT_TRUE(recovered) << recovered.message();
    EXPECT_EQ(recovered.value(), Recovery::Restored);
    EXPECT_EQ(read(paths_.file), kOriginal);
    EXPECT_EQ(inode(paths_.file), original);
    // The half-written scratch file is gone too, not only the saved name.
    EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});

    // Nothing left: a second start finds nothing to do, and swaps again.
    recovered = recoverResolvConf(paths_);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered.value(), Recovery::NothingLeft);
    // A swap is refused while a saved original exists, so this one also proves that the recovery
    // freed the name.
    auto swap = ResolvConfSwap::apply(paths_, kServers);
    ASSERT_TRUE(swap) << swap.message();
    ASSERT_TRUE(swap.value().restore());
    EXPECT_EQ(read(paths_.file), kOriginal);
}

// The machine moved on after the killed run (a DHCP client wrote the
// file): its file stays, the stale original goes aside, and the next swap
// works again.
TEST_F(KilledRunTest, FileChangedSinceStaysAndTheStaleOriginalGoesAside) {
    write(paths_.file, kOriginal);
    swapInAKilledProcess();
    write(paths_.file + ".dhcp", "nameserver 192.168.1.1\n");
    fs::rename(paths_.file + ".dhcp", paths_.file);
    std::string aside;
    // The optional second argument receives the full path of the set-aside original, whose suffix
    // the test cannot know.
    auto recovered = recoverResolvConf(paths_, &aside);
    ASSERT_TRUE(recovered) << recovered.message();
    EXPECT_EQ(recovered.value(), Recovery::StaleSetAside);
    EXPECT_EQ(read(paths_.file), "nameserver 192.168.1.1\n");
    EXPECT_EQ(aside.rfind(paths_.saved + ".", 0), 0u) << aside;
    EXPECT_EQ(read(aside), kOriginal);
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.saved)));

    // Works only because the stale original has left the saved name, and its restore brings back
    // the DHCP client's file, not the older text.
    auto swap = ResolvConfSwap::apply(paths_, kServers);
    ASSERT_TRUE(swap) << swap.message();
    ASSERT_TRUE(swap.value().restore());
    EXPECT_EQ(read(paths_.file), "nameserver 192.168.1.1\n");
}

// Killed between keeping the original under its second name and replacing
// the file: one file under both names, so the swap never happened.
TEST_F(KilledRunTest, OneFileUnderBothNamesIsNoSwap) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a file");
        fs::remove(paths_.file);
        // The link's target is never created here, so recovery and the later swap must handle a
        // dangling link without following it.
        if (link) fs::create_symlink("managed-resolv.conf", paths_.file);
        else write(paths_.file, kOriginal);
        const ino_t original = inode(paths_.file);
        // With flags 0 a symbolic link is itself given the second name, not its target, so both
        // names share one inode in either round.
        ASSERT_EQ(::linkat(AT_FDCWD, paths_.file.c_str(), AT_FDCWD, paths_.saved.c_str(), 0), 0);
        auto recovered = recoverResolvConf(paths_);
        ASSERT_TRUE(recovered) << recovered.message();
        EXPECT_EQ(recovered.value(), Recovery::SecondNameDropped);
        EXPECT_EQ(inode(paths_.file), original);
        EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
        auto swap = ResolvConfSwap::apply(paths_, kServers);
        ASSERT_TRUE(swap) << swap.message();
        ASSERT_TRUE(swap.value().restore());
        // The swap and restore after the recovery must still return the very same file or link.
        EXPECT_EQ(inode(paths_.file), original);
    }
}

TEST(ResolvConfText, MarkerAndNameServers) {
    const ResolvConfPaths paths;
    EXPECT_TRUE(isTunnelResolvConf(tunnelResolvConfText(kServers, paths)));
    // The text is recognised even with no servers in it, so recognition cannot depend on a
    // nameserver line.
    EXPECT_TRUE(isTunnelResolvConf(tunnelResolvConfText({}, paths)));
    EXPECT_FALSE(isTunnelResolvConf(kOriginal));
    // One added line, with or without a final newline, is enough for the text to count as someone
    // else's.
    EXPECT_FALSE(isTunnelResolvConf(tunnelResolvConfText(kServers, paths) + "search lan\n"));
    EXPECT_FALSE(isTunnelResolvConf(tunnelResolvConfText(kServers, paths) + "nameserver 1.1.1.1"));

    EXPECT_EQ(nameServersIn("nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n"),
              std::vector<std::string>{"127.0.0.53"});
    // Leading blanks, a tab and a trailing comment are accepted, and so is a last line without a
    // newline. The commented-out line and the longer word nameservers are not taken for entries.
    EXPECT_EQ(nameServersIn("# nameserver 1.1.1.1\n  nameserver\t10.0.0.1 # lan\nnameservers 2.2.2.2\n"
                            "nameserver ::1"),
              (std::vector<std::string>{"10.0.0.1", "::1"}));
    EXPECT_TRUE(nameServersIn("").empty());
}

TEST(TunnelNameServers, OnlyIpLiteralsEachOnce) {
    struct Case {
        std::string dns1, dns2;
        std::vector<std::string> servers, rejected;
    };
    // Empty values and repeats are dropped silently, while anything that is not exactly an address
    // is reported as rejected. Nothing is trimmed or cut: the trailing space rejects the first
    // value of the last case, and the line break rejects the whole value that holds it, so no
    // options line can slip into the file.
    const Case cases[] = {
        {"10.14.0.1", "fd00:0:0:1::1", {"10.14.0.1", "fd00:0:0:1::1"}, {}},
        {"", "", {}, {}},
        {"", "1.1.1.1", {"1.1.1.1"}, {}},
        {"1.1.1.1", "1.1.1.1", {"1.1.1.1"}, {}},
        {"1.1.1.1\noptions debug", "dns.example", {}, {"1.1.1.1\noptions debug", "dns.example"}},
        {"10.14.0.1 ", "10.14.0.1", {"10.14.0.1"}, {"10.14.0.1 "}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> rejected;
        EXPECT_EQ(tunnelNameServers(c.dns1, c.dns2, &rejected), c.servers) << c.dns1 << " / " << c.dns2;
        EXPECT_EQ(rejected, c.rejected) << c.dns1 << " / " << c.dns2;
    }
}

// Switched off or with no servers, nothing is touched.
TEST_F(ResolvConfSwapTest, TunnelDnsOffOrWithoutServersChangesNothing) {
    write(paths_.file, kOriginal);
    TunnelDnsOptions off{false, paths_, {}};
    TunnelDnsOptions on{true, paths_, {}};
    // One round has servers but is switched off, the other is switched on but has none; either
    // condition alone must leave the file untouched.
    for (auto [options, servers] : {std::pair{off, kServers}, std::pair{on, std::vector<std::string>{}}}) {
        TunnelDns dns = TunnelDns::set(options, servers, "lo");
        EXPECT_TRUE(dns.servers().empty());
        // Checked while the guard is alive, so a swap that was merely undone later would still be
        // caught.
        EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
        EXPECT_EQ(read(paths_.file), kOriginal);
    }
}

// Without systemd-resolved in charge, the guard swaps the file and puts it
// back when it goes out of scope.
TEST_F(ResolvConfSwapTest, TunnelDnsGuardSwapsTheFileForItsLifetime) {
    write(paths_.file, kOriginal);
    {
        TunnelDnsOptions options{true, paths_, {dir_ + "/no-bus", VELMORA_BIN_DIR "/velmora_test_resolved_helper"}};
        TunnelDns dns = TunnelDns::set(options, kServers, "lo");
        // The guard reports the servers it put in force, where the switched-off case above reports
        // none.
        EXPECT_EQ(dns.servers(), kServers);
        EXPECT_EQ(read(paths_.file), tunnelResolvConfText(kServers, paths_));
    }
    EXPECT_EQ(read(paths_.file), kOriginal);
    EXPECT_EQ(entries(), std::vector<std::string>{"resolv.conf"});
}

}  // namespace
}  // namespace velmora::hostnet
