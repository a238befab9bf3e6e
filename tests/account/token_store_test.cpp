// The token file against real files in a temporary home directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "account/config.h"

namespace fs = std::filesystem;
using velmora::config;

namespace {

class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-home-XXXXXX";
        home_ = mkdtemp(tmpl);
        oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", oldHome_.c_str(), 1);
        fs::remove_all(home_);
    }
    fs::path file() const { return fs::path(home_) / ".velmora-config.json"; }
    void write(const std::string& content) const { std::ofstream(file()) << content; }
    std::string read() const {
        std::ifstream in(file());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string home_;
    std::string oldHome_;
};

struct LoadCase {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    const char* token;    // expected Token (kept value when the load fails)
    const char* errorStart;
};

TEST_F(TokenStoreTest, LoadTable) {
    const LoadCase cases[] = {
        {"missing file", nullptr, false, "kept", "error loading token: "},
        {"empty object", "{}", true, "", nullptr},
        {"plain token", R"({"token": "abc"})", true, "abc", nullptr},
        {"capital key", R"({"Token": "cap"})", true, "cap", nullptr},
        {"exact key wins", R"({"TOKEN": "upper", "token": "exact"})", true, "exact", nullptr},
        {"empty token", R"({"token": ""})", true, "", nullptr},
        {"not json", "token=abc", false, "kept", "error loading token: "},
        {"json array", "[1,2]", false, "kept", "error loading token: "},
        {"number token", R"({"token": 5})", false, "kept", "error loading token: "},
        {"invalid utf-8", "{\"token\": \"\xff\xfe\"}", false, "kept", "error loading token: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        if (c.content) write(c.content);
        config cfg;
        cfg.Token = "kept";
        auto st = cfg.loadToken();
        EXPECT_EQ(st.isOk(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.message().rfind(c.errorStart, 0), 0u) << st.message();
        }
        EXPECT_EQ(cfg.Token, c.token);
    }
}

TEST_F(TokenStoreTest, SaveWritesSortedIndentedJsonWithPrivateMode) {
    write(R"({"Zeta": 1, "token": "old", "Alpha": {"x": true}})");
    config cfg;
    ASSERT_TRUE(cfg.loadToken().isOk());
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    cfg.Token = "new\"token";
    ASSERT_TRUE(cfg.saveToken().isOk());
    // Members read earlier stay, names in lower case, sorted, no final line feed.
    EXPECT_EQ(read(), "{\n  \"alpha\": {\n    \"x\": true\n  },\n  \"token\": \"new\\\"token\",\n  \"zeta\": 1\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // tightened from 0644

    config next;
    ASSERT_TRUE(next.loadToken().isOk());
    EXPECT_EQ(next.Token, "new\"token");
    // No temporary files left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(home_)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(TokenStoreTest, SaveEmptyTokenThenLoadGivesEmpty) {
    // The store keeps the members of the file read last in this process:
    // read one without others first.
    write("{}");
    config cfg;
    ASSERT_TRUE(cfg.loadToken().isOk());
    cfg.Token = "";
    ASSERT_TRUE(cfg.saveToken().isOk());
    EXPECT_EQ(read(), "{\n  \"token\": \"\"\n}");
    config next;
    next.Token = "x";
    ASSERT_TRUE(next.loadToken().isOk());
    EXPECT_EQ(next.Token, "");
}

// A save that failed leaves the token of the last save that reached the
// file: nothing later in the run serves a token the file never held.
TEST_F(TokenStoreTest, AFailedSaveKeepsTheLastSavedToken) {
    config cfg;
    cfg.Token = "saved-token";
    ASSERT_TRUE(cfg.saveToken().isOk());
    fs::remove(file());
    fs::create_directory(file());
    cfg.Token = "unsaved-token";
    ASSERT_FALSE(cfg.saveToken().isOk());
    fs::remove(file());
    write(R"({"token": "saved-token"})");
    config next;
    ASSERT_TRUE(next.loadToken().isOk());
    EXPECT_EQ(next.Token, "saved-token");
}

// The rename that puts a new token in place is made durable by syncing the
// directory that holds it. Seen from outside: a traced run of the save test
// opens the file's directory after the rename and syncs it.
TEST_F(TokenStoreTest, TheDirectoryIsSyncedAfterTheRename) {
    const std::string trace = home_ + "/trace";
    // LeakSanitizer cannot run under a tracer; the traced run does not need it.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,fsync,rename -o " + trace + " " +
                                fs::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=TokenStoreTest.SaveWritesSortedIndentedJsonWithPrivateMode"
                                " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (scripts/setup.sh installs strace)";
    std::ifstream in(trace);
    std::string dir, dirFd;
    bool renamed = false, synced = false;
    const std::regex rename(R"re(rename\("[^"]*", "(.*)/\.velmora-config\.json"\) = 0)re");
    const std::regex open(R"re(openat\(AT_FDCWD, "(.*)", [^)]*O_DIRECTORY[^)]*\) = (\d+))re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, rename)) {
            dir = m[1];
            renamed = true;
        } else if (renamed && std::regex_search(line, m, open) && m[1] == dir) {
            dirFd = m[2];
        } else if (!dirFd.empty() && std::regex_search(line, std::regex("fsync\\(" + dirFd + "\\) *= 0"))) {
            synced = true;
        }
    }
    EXPECT_TRUE(renamed) << "no rename of the token file was traced";
    EXPECT_TRUE(synced) << "the directory " << dir << " was not synced after the rename";
}

TEST_F(TokenStoreTest, DirectoryInPlaceOfFileFailsCleanly) {
    fs::create_directory(file());
    config cfg;
    auto load = cfg.loadToken();
    ASSERT_FALSE(load.isOk());
    EXPECT_EQ(load.message().rfind("error loading token: ", 0), 0u);
    cfg.Token = "secret-value";
    auto save = cfg.saveToken();
    ASSERT_FALSE(save.isOk());
    EXPECT_EQ(save.message().rfind("error saving token: ", 0), 0u);
    EXPECT_EQ(save.message().find("secret-value"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(file()));
}

// A symbolic link planted at the token path is never followed: not to
// read another file as the token, not to write through it.
TEST_F(TokenStoreTest, SymbolicLinkAtTheTokenPathIsNeverFollowed) {
    const fs::path target = fs::path(home_) / "elsewhere.json";
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        fs::remove_all(target);
        if (c.targetExists) std::ofstream(target) << R"({"token": "not-the-token-file"})";
        fs::create_symlink(target, file());

        config cfg;
        cfg.Token = "kept";
        auto load = cfg.loadToken();
        ASSERT_FALSE(load.isOk());
        EXPECT_EQ(load.message(), "error loading token: " + file().string() + " is a symbolic link; it is not followed");
        EXPECT_EQ(cfg.Token, "kept");

        cfg.Token = "secret-value";
        auto save = cfg.saveToken();
        ASSERT_FALSE(save.isOk());
        EXPECT_EQ(save.message(), "error saving token: " + file().string() + " is a symbolic link; it is not followed");
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            std::ifstream in(target);
            std::stringstream ss;
            ss << in.rdbuf();
            EXPECT_EQ(ss.str(), R"({"token": "not-the-token-file"})");
        }
        int entries = 0;  // no temporary file left beside it
        for ([[maybe_unused]] auto& e : fs::directory_iterator(home_)) ++entries;
        EXPECT_EQ(entries, c.targetExists ? 2 : 1);
    }
}

// Root writing into a home that belongs to another user (sudo with HOME
// kept) leaves a file that user can read in their own runs.
TEST_F(TokenStoreTest, RootWritesTheFileOwnedByTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        uid_t homeOwner;
        gid_t homeGroup;
    };
    // 54321 has no passwd entry: the home's group is taken.
    for (const Case c : {Case{"another user", 54321, 54322}, Case{"root's own home", 0, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        ASSERT_EQ(::chown(home_.c_str(), c.homeOwner, c.homeGroup), 0);
        // A root-owned file from an earlier run is replaced, not kept.
        write(R"({"token": "old"})");
        config cfg;
        ASSERT_TRUE(cfg.loadToken().isOk());
        cfg.Token = "new";
        ASSERT_TRUE(cfg.saveToken().isOk());
        struct stat st {};
        ASSERT_EQ(::lstat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.homeOwner);
        EXPECT_EQ(st.st_gid, c.homeGroup);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read(), "{\n  \"token\": \"new\"\n}");
    }
}

TEST_F(TokenStoreTest, HugeFileIsRefused) {
    write("{\"token\": \"" + std::string(2 << 20, 'a') + "\"}");
    config cfg;
    auto st = cfg.loadToken();
    ASSERT_FALSE(st.isOk());
    EXPECT_NE(st.message().find("larger than"), std::string::npos);
}

TEST_F(TokenStoreTest, EmptyHomeIsAnError) {
    setenv("HOME", "", 1);
    config cfg;
    for (auto st : {cfg.loadToken(), cfg.saveToken()}) {
        ASSERT_FALSE(st.isOk());
        EXPECT_EQ(st.message().rfind("error getting user home dir: ", 0), 0u);
    }
}

}  // namespace
