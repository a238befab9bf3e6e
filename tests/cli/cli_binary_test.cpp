// The installed program as a user meets it: exit statuses and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

namespace {

// Runs the velmora-cli program through the shell and checks its exit status, standard output and
// standard error. run() gives each call a new temporary directory as working directory and HOME,
// so nothing stored in the user's home takes part. The two streams go to files in that directory,
// which slurp() reads before the directory is removed.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives the same empty string as an empty file.
std::string slurp(const std::string& path) {
    std::string data;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) data.append(buf.data(), n);
        std::fclose(f);
    }
    return data;
}

// Both strings go into the shell command unquoted: env holds NAME=value words, such as PORT=abc,
// and args is split at spaces by the shell.
RunResult run(const std::string& env, const std::string& args) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/velmora-cli-test-XXXXXX";
    std::string d = mkdtemp(dir);
    // PORT and COUNTRY of the calling shell are removed first; env comes after and can set them
    // again. Input from /dev/null gives end of file at once, so a prompt cannot block the test.
    std::string cmd = "cd " + d + " && env -u PORT -u COUNTRY HOME=" + d + " " + env + " " VELMORA_BIN_DIR
                      "/velmora-cli " + args + " >out 2>err </dev/null";
    int raw = std::system(cmd.c_str());
    // Must come before the directory is removed. A status of -1 means that the shell did not exit
    // normally.
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(d + "/out"), slurp(d + "/err")};
    std::system(("rm -rf " + d).c_str());
    return r;
}

// Date, time and a message that is not empty, either at the start of the output or after earlier
// lines.
const std::regex kLogLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n$)");

TEST(CliBinary, HelpAndVersionExitZero) {
    RunResult help = run("", "--help");
    EXPECT_EQ(help.status, 0);
    const std::string usage =
        "\nExamples:\n\nvelmora-cli login - login to your account\n\nvelmora-cli vpn list - list available vpn "
        "servers\n\nvelmora-cli vpn start <country> - connect to vpn server\n\nvelmora-cli proxy list - list "
        "available proxy servers\n\nvelmora-cli proxy start <country> - connect to proxy server\n\t";
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    for (const char* text : {"login to Velmora", "logout from Velmora", "connect to Velmora using VPN (Wireguard)",
                             "connect to Velmora using proxy (shadowsocks, vmess)", "socks5 proxy port",
                             "country code", "Show the running VPN tunnel",
                             "Velmora is a VPN service that provides secure and private access to the internet."})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // Comparing positions checks the order in which the commands are listed, which the searches
    // above do not.
    EXPECT_LT(help.out.find("login to Velmora"), help.out.find("logout from Velmora"));
    EXPECT_LT(help.out.find("Wireguard"), help.out.find("shadowsocks, vmess"));
    EXPECT_LT(help.out.find("shadowsocks, vmess"), help.out.find("Show the running VPN tunnel"));

    RunResult version = run("", "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("0.0.1"), std::string::npos);
}

TEST(CliBinary, RejectedCommandLinesLogOneLineAndExitOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "vpn start -x Germany"},
        {"", "login --country x"},
        {"PORT=abc", "login"},
        {"PORT=0", "proxy list"},
        {"", "-p 1e3 proxy list"},
    };
    for (auto [env, args] : cases) {
        SCOPED_TRACE(std::string(env) + " " + args);
        RunResult r = run(env, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, kLogLine)) << r.err;
        // This message would mean that the command had run, although its flags or PORT should have
        // stopped it beforehand.
        EXPECT_EQ(r.out.find("You are not logged in"), std::string::npos);
    }
}

TEST(CliBinary, ListWithoutTokenSaysNotLoggedIn) {
    for (const char* args : {"vpn list", "proxy list", "vpn start Germany", "proxy start Germany"}) {
        SCOPED_TRACE(args);
        RunResult r = run("", args);
        // Not being logged in is told on standard output and is no failure, even when a country is
        // given.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "You are not logged in\n");
    }
}

}  // namespace
