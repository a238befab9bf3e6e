// "proxy start" and "proxy list" end to end: the real program against the
// service stand-in, with real shadowsocks and vmess peers and the IP-echo
// page, each test in a network namespace of its own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "proxy/health_check.h"
#include "proxy_testbed.h"
#include "standin_fixture.h"
#include "tests/support/netns.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kCli = std::string(VELMORA_BIN_DIR) + "/velmora-cli";

// Tests compare this with a whole line, so the colour codes count and a line read from the program
// must arrive without its newline.
std::string endpointLine(int port) {
    return "Socks5 proxy is running, use following endpoint: \033[32m127.0.0.1:" + std::to_string(port) + "\033[0m";
}

// The engine writes its access log ("<date> <time> <from> accepted <to>",
// or "rejected" and why) to standard output, its default; the program's own
// lines are the rest.
bool isEngineLogLine(const std::string& line) {
    static const std::regex access(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .* (accepted|rejected) .*$)");
    return std::regex_match(line, access);
}

// getline drops each newline and the loop puts one back, so blank lines survive and empty output
// stays empty. A last line without a newline gains one.
std::string withoutEngineLog(const std::string& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!isEngineLogLine(line)) kept += line + "\n";
    return kept;
}

// The program's next line of output, past the engine's log lines.
Result<std::string> nextLine(ProgramRun& run, std::chrono::milliseconds timeout) {
    // The timeout covers one read, not the whole call: each log line skipped starts a fresh wait.
    // A failed read is returned as it is, so callers can print its message.
    for (;;) {
        auto line = run.readLine(timeout);
        if (!line || !isEngineLogLine(line.value())) return line;
    }
}

class ProxyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A false answer returns before anything is started, leaving peers_ null and standin_
        // empty.
        if (!requireNetAdmin()) return;
        ASSERT_TRUE(enterPrivateNetwork()) << "cannot enter a private network namespace";
        auto peers = ProxyPeers::start();
        ASSERT_TRUE(peers) << peers.message();
        peers_ = std::move(peers).value();
        auto s = StandIn::start({"--auto-bind", "0"});
        ASSERT_TRUE(s) << s.message();
        standin_.emplace(std::move(s).value());
        std::filesystem::create_directories(home());
        env_ = standin_->env();
        env_["HOME"] = home();
        env_["VELMORA_IP_ECHO_URL"] = peers_->echoUrl();
        RunResult login = runProgram({kCli, "login"}, env_, std::nullopt, 90s);
        ASSERT_EQ(login.status, 0) << login.out << login.err;
    }

    // A failed ASSERT here leaves only this helper, not the calling test, which runs on although
    // it is already marked as failed.
    void setCatalogue(const std::string& body) {
        std::string file = scratch_.path() + "/catalogue.json";
        writeFile(file, body);
        ASSERT_TRUE(standin_->control({"catalogue", "proxy", file}));
    }

    // ASSERT macros need a void function, so a failed launch is recorded with EXPECT and given
    // back as null. Callers must check the pointer before using it.
    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& args, const std::string& program = kCli) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = ProgramRun::start(argv, env_);
        EXPECT_TRUE(run) << run.message();
        return run ? std::move(run).value() : nullptr;
    }

    std::string home() const { return scratch_.path() + "/home"; }

    ScratchDir scratch_;
    std::unique_ptr<ProxyPeers> peers_;
    std::optional<StandIn> standin_;
    Env env_;
};

TEST_F(ProxyEndToEnd, TheSecondConfigurationServesOnTheDefaultPortUntilSigint) {
    setCatalogue(peers_->catalogue({{"Germany", "dead,shadowsocks"}, {"Germany", "vmess"}}));
    auto run = start({"proxy", "start", "Germany"});
    ASSERT_TRUE(run);
    auto line = nextLine(*run, 120s);
    ASSERT_TRUE(line) << line.message() << run->err();
    EXPECT_EQ(line.value(), endpointLine(1080));

    auto body = proxy::GetUrlThroughSocks5Proxy(peers_->echoUrl(), "127.0.0.1:1080");
    ASSERT_TRUE(body) << body.message();
    EXPECT_EQ(body.value(), "127.0.0.1\n");
    EXPECT_EQ(listenersOn(1081), std::vector<std::string>{}) << "the test instances are closed";

    run->signal(SIGINT);
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    EXPECT_FALSE(acceptsOn(1080)) << "the port is released";
    // The warning about a listen address belongs to catalogues that ask for something other than
    // the loopback, as the next test does; here it must stay away.
    EXPECT_EQ(run->err().find("The service asked"), std::string::npos) << run->err();
}

TEST_F(ProxyEndToEnd, VmessOnTheUsersPortListensOnTheLoopbackOnlyAndEndsOnSigterm) {
    // The 21 below is the length of the text searched for: 8 for the quoted key, 2 for the colon
    // and space, 11 for the quoted address. The loop ends because the replacement does not contain
    // that text. If nothing matched, the warning expected on standard error would be missing and
    // the test would fail.
    std::string catalogue = peers_->catalogue({{"Netherlands", "vmess"}});
    // The service asks for every address; the entry must stay on the loopback.
    for (size_t at; (at = catalogue.find("\"listen\": \"127.0.0.1\"")) != std::string::npos;)
        catalogue.replace(at, 21, "\"listen\": \"0.0.0.0\"");
    setCatalogue(catalogue);
    auto run = start({"--port", "1090", "proxy", "start", "Netherlands"});
    ASSERT_TRUE(run);
    auto line = nextLine(*run, 120s);
    ASSERT_TRUE(line) << line.message() << run->err();
    EXPECT_EQ(line.value(), endpointLine(1090)) << run->err();
    EXPECT_EQ(listenersOn(1090), std::vector<std::string>{"0100007F"});
    EXPECT_NE(run->err().find("The service asked the proxy to listen on \"0.0.0.0\"; it listens on 127.0.0.1 only"),
              std::string::npos)
        << run->err();
    auto body = proxy::GetUrlThroughSocks5Proxy(peers_->echoUrl(), "127.0.0.1:1090");
    ASSERT_TRUE(body) << body.message();

    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30s), 0) << run->err();
    EXPECT_FALSE(acceptsOn(1090));
}

TEST_F(ProxyEndToEnd, ATakenUserPortEndsWithAnErrorAndNoEndpoint) {
    setCatalogue(peers_->catalogue({{"Germany", "shadowsocks"}}));
    // Held until the test ends, so the port is taken for the whole run of the program.
    HeldPort taken(1085);
    ASSERT_TRUE(taken.held());
    auto run = start({"--port", "1085", "proxy", "start", "Germany"});
    ASSERT_TRUE(run);
    int status = run->wait(120s);
    EXPECT_EQ(status, 1) << run->out() << run->err();
    EXPECT_EQ(run->out().find("Socks5 proxy is running"), std::string::npos) << run->out();
    EXPECT_NE(run->out().find("Failed to start "), std::string::npos) << run->out();
    EXPECT_NE(run->err().find("the proxy could not be started on port 1085: Failed to start: "), std::string::npos)
        << run->err();
}

TEST_F(ProxyEndToEnd, HandledFailuresPrintTheirMessagesAndEndNormally) {
    // "United" has only a dead configuration while "United Kingdom" has a working one. If the
    // words of the last case were joined, the program would start serving instead of ending with
    // the expected message. The repeated "Germany" shows that the list keeps catalogue order and
    // duplicates.
    setCatalogue(peers_->catalogue({{"Germany", "shadowsocks"},
                                    {"Broken", "dead,dead"},
                                    {"Germany", "vmess"},
                                    {"United Kingdom", "shadowsocks"},
                                    {"United", "dead"}}));
    struct Case {
        std::vector<std::string> args;
        std::string out;  // exact standard output
        std::string log;  // a logged message
    };
    const std::string list =
        "\033[32m\nAvailable countries:\033[0m\nGermany\nBroken\nGermany\nUnited Kingdom\nUnited\n";
    // An empty log field means standard error is not examined. The lower-case "germany" must not
    // be found, so names are matched with their case, and --country does not stand in for the
    // positional argument.
    const Case cases[] = {
        {{"proxy", "list"}, list, ""},
        {{"proxy", "start"}, "Please provide country\n" + list, ""},
        {{"--country", "Germany", "proxy", "start"}, "Please provide country\n" + list, ""},
        {{"proxy", "start", "germany"}, "", "Error getting proxy server: country not found"},
        {{"proxy", "start", "Atlantis"}, "", "Error getting proxy server: country not found"},
        {{"proxy", "start", "Broken"}, "", "error getting first working proxy: non working proxy protocol"},
        // One argument names the location; further words are ignored.
        {{"proxy", "start", "United", "Kingdom"}, "", "error getting first working proxy: non working proxy protocol"},
    };
    for (const auto& c : cases) {
        auto run = start(c.args);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->wait(120s), 0) << c.args.back() << ": " << run->err();
        // Checking a configuration can make the engine write access lines, which vary from run to
        // run, so they are removed before the exact comparison.
        EXPECT_EQ(withoutEngineLog(run->out()), c.out) << c.args.back() << ": " << run->err();
        if (!c.log.empty()) {
            EXPECT_NE(run->err().find(c.log), std::string::npos) << c.args.back() << ": " << run->err();
        }
    }
    for (int port = 1080; port < 1084; ++port) EXPECT_FALSE(acceptsOn(port)) << port;
}

// An interrupt while the configurations are checked ends the command at
// once and the orderly way: no endpoint, nothing listening, one line, status
// 0. The signal is sent while a check waits on a peer that never answers,
// which on its own would take the check's whole 5 seconds.
TEST_F(ProxyEndToEnd, AnInterruptWhileConfigurationsAreCheckedEndsTheCommandAtOnce) {
    // The working third entry matters: if the signal ended only the current check, the program
    // could move on to it and print an endpoint, which is checked for below.
    setCatalogue(peers_->catalogue({{"Germany", "hang,hang,shadowsocks"}}));
    const std::string interrupted = "Interrupted: proxy start stopped before the proxy was serving";
    for (int sig : {SIGINT, SIGTERM}) {
        // The peers outlive both rounds, so the count carries over and only an increase proves a
        // new check. If the SIGINT round left it at 2, the SIGTERM round waits for 3.
        const size_t before = peers_->hangAccepts();
        auto run = start({"proxy", "start", "Germany"});
        ASSERT_TRUE(run);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (peers_->hangAccepts() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(peers_->hangAccepts(), before) << "no check reached the peer; " << run->err();

        const auto sent = std::chrono::steady_clock::now();
        run->signal(sig);
        EXPECT_EQ(run->wait(30s), 0) << sig << ": " << run->err();
        // The signal follows the peer's accept closely, so a check left to run out would still
        // need nearly 5 seconds and miss this limit. The longer wait above lets a slow end be
        // measured here.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << sig << ": the check was not abandoned";
        const std::string err = run->err();
        size_t at = err.find(interrupted);
        EXPECT_NE(at, std::string::npos) << sig << ": " << err;
        // If the message was not found at all, at + 1 wraps round to 0 and the whole text is
        // searched again, harmlessly.
        EXPECT_EQ(err.find(interrupted, at + 1), std::string::npos) << sig << ": said twice";
        EXPECT_EQ(err.find("error getting first working proxy"), std::string::npos) << sig << ": " << err;
        EXPECT_EQ(run->out().find("Socks5 proxy is running"), std::string::npos) << sig << ": " << run->out();
        for (int port = 1080; port < 1083; ++port) EXPECT_FALSE(acceptsOn(port)) << sig << ": " << port;
    }
}

// Two locations started side by side, each on a port of its own, as a
// user runs two of them: both probe the same test ports, and a test port
// the other run's engine took first is not a failed check.
TEST_F(ProxyEndToEnd, TwoStartsAtOnceBothServeTheirFirstConfiguration) {
    setCatalogue(peers_->catalogue({{"Germany", "shadowsocks,vmess"}, {"Netherlands", "vmess,shadowsocks"}}));
    for (int round = 0; round < 3; ++round) {
        // Both programs are started before either is read, so their checks overlap. How they
        // collide depends on timing, hence the several rounds.
        auto a = start({"--port", "1091", "proxy", "start", "Germany"});
        auto b = start({"--port", "1092", "proxy", "start", "Netherlands"});
        ASSERT_TRUE(a && b);
        for (auto [run, port] : {std::pair{a.get(), 1091}, std::pair{b.get(), 1092}}) {
            auto line = nextLine(*run, 120s);
            ASSERT_TRUE(line) << "round " << round << ": " << line.message() << run->out() << run->err();
            // nextLine gives the first line that is not engine log, so a failure reported before
            // the endpoint would already show up here.
            EXPECT_EQ(line.value(), endpointLine(port)) << "round " << round << ": " << run->err();
            EXPECT_EQ(run->out().find("Failed to start"), std::string::npos) << run->out();
        }
        // Signalled only once both are serving; ending one earlier would free its test ports and
        // spare the other the contention.
        for (auto* run : {a.get(), b.get()}) {
            run->signal(SIGINT);
            EXPECT_EQ(run->wait(30s), 0) << run->err();
        }
    }
}

// A local client (the SOCKS5 port has no authentication) asks for a
// destination whose name holds terminal control sequences. The engine
// refuses the name, and its access log line that quotes it reaches
// standard output with its text kept and every control character replaced.
TEST_F(ProxyEndToEnd, TheEngineLogReachesTheTerminalMadeSafe) {
    setCatalogue(peers_->catalogue({{"Germany", "shadowsocks"}}));
    auto run = start({"--port", "1086", "proxy", "start", "Germany"});
    ASSERT_TRUE(run);
    auto line = nextLine(*run, 120s);
    ASSERT_TRUE(line) << line.message() << run->err();
    ASSERT_EQ(line.value(), endpointLine(1086));

    // Three control characters: ESC opening a window title sequence, BEL closing it, and ESC
    // opening a clear screen sequence. The name is 22 bytes long, which fits the request's single
    // length byte.
    const std::string host = "\x1b]0;owned\x07\x1b[2J.example";
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1086);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // SOCKS5 version 5, one method offered, method 0 for no authentication. The explicit length is
    // needed because a plain C string would stop at the zero byte.
    std::string greeting("\x05\x01\x00", 3);
    ASSERT_EQ(::write(client.get(), greeting.data(), greeting.size()), 3);
    char choice[2];
    ASSERT_EQ(::read(client.get(), choice, 2), 2);
    // Version 5, connect, a reserved zero and address type 3 for a name; then the length, the name
    // and port 80 as 00 50, high byte first. That makes 4 + 1 + 22 + 2 = 29 bytes.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += std::string("\x00\x50", 2);
    ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));

    std::string logged;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // readLine is used directly because nextLine would skip the very log line wanted here. "owned"
    // is plain text, so it can be found whether or not the control characters were replaced.
    while (logged.empty() && std::chrono::steady_clock::now() < deadline) {
        auto next = run->readLine(5s);
        if (next && next.value().find("owned") != std::string::npos) logged = next.value();
    }
    // EF BF BD is U+FFFD in UTF-8, one for each control character, so the adjacent BEL and ESC
    // give two in a row.
    const std::string safeHost = "\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD[2J.example";
    EXPECT_NE(logged.find(safeHost), std::string::npos) << "no access log line quoting the destination: " << logged;
    EXPECT_TRUE(isEngineLogLine(logged)) << logged;
    const std::string out = run->out();
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    // The endpoint line has colour codes of its own, so a bare ESC cannot be forbidden; the two
    // hostile sequences are searched for instead.
    EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(30s), 0) << run->err();
}

TEST_F(ProxyEndToEnd, TheEngineLibraryIsFoundInTheInstallLayoutAndItsAbsenceIsOneClearLine) {
    setCatalogue(peers_->catalogue({{"Germany", "shadowsocks"}}));
    // The program is copied alone, so no engine library lies beside it.
    std::string lonely = scratch_.path() + "/bin/velmora-cli";
    std::filesystem::create_directories(scratch_.path() + "/bin");
    std::filesystem::copy_file(kCli, lonely);

    // Listing must succeed without the engine library; only starting a proxy needs it.
    auto list = start({"proxy", "list"}, lonely);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->wait(120s), 0) << list->err();
    EXPECT_NE(list->out().find("Germany"), std::string::npos);

    auto run = start({"proxy", "start", "Germany"}, lonely);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->wait(120s), 1);
    EXPECT_EQ(run->out(), "");
    EXPECT_NE(run->err().find("cannot load the proxy engine (looked for " + scratch_.path() +
                              "/bin/libvelmora_engine_go.so, " + scratch_.path() +
                              "/lib/velmora-cli/libvelmora_engine_go.so): "),
              std::string::npos)
        << run->err();

    // The install layout: <prefix>/bin/velmora-cli, <prefix>/lib/velmora-cli/.
    std::filesystem::create_directories(scratch_.path() + "/lib/velmora-cli");
    // The library goes only to the second place named in the error above, so a successful start
    // proves that this path is searched.
    std::filesystem::copy_file(std::string(VELMORA_BIN_DIR) + "/libvelmora_engine_go.so",
                               scratch_.path() + "/lib/velmora-cli/libvelmora_engine_go.so");
    auto installed = start({"proxy", "start", "Germany"}, lonely);
    ASSERT_TRUE(installed);
    auto line = nextLine(*installed, 120s);
    ASSERT_TRUE(line) << line.message() << installed->err();
    EXPECT_EQ(line.value(), endpointLine(1080));
    installed->signal(SIGINT);
    EXPECT_EQ(installed->wait(30s), 0) << installed->err();
}

}  // namespace
}  // namespace velmora::test
