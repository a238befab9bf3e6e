// The end-to-end fixture of the account commands: the real program against
// the service stand-in over real DNS over TLS and HTTPS. Each run of the
// program sees identity files chosen by the test (with_identity.sh), so a
// test can play the host that logged in or another one.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "standin_fixture.h"

namespace velmora::test {

using namespace std::chrono_literals;

inline const std::string kCli = std::string(VELMORA_BIN_DIR) + "/velmora-cli";
inline const std::string kWithIdentity = std::string(VELMORA_SOURCE_DIR) + "/tests/account/with_identity.sh";
inline const std::string kBot = "https://t.me/velmora_bot";

// machine-id texts and the identifiers they give.
inline const std::string kHostA = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
inline const std::string kHostAId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline const std::string kHostB = "99999999888877776666555555555555";
inline const std::string kUuid = "4c4c4544-0042-3510-8052-b4c04f565931";

inline std::string prompt(const std::string& pin) {
    return "\rPlease send pin \033[32m" + pin + "\033[0m to Telegram Bot " + kBot + " ";
}

// The messages of the standard-logger lines, timestamps checked and cut.
inline std::vector<std::string> logMessages(const std::string& err) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t nl = err.find('\n', start);
        std::string line = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? err.size() : nl + 1;
        out.push_back(std::regex_search(line, stamp) ? line.substr(20) : "UNSTAMPED: " + line);
    }
    return out;
}

class AccountEndToEnd : public ::testing::Test {
protected:
    // The stand-in's options; most tests let its bot bind every pin at once.
    virtual std::vector<std::string> standinOptions() const { return {"--auto-bind", "0", "--first-name", "Ann"}; }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespaces for the identity files)";
        identity("a", kHostA);
        if (runProgram({kWithIdentity, dir("a"), "true"}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}).status != 0)
            GTEST_SKIP() << "mount namespaces are not available here";
        auto s = StandIn::start(standinOptions());
        ASSERT_TRUE(s.isOk()) << s.message();
        standin_.emplace(std::move(s).value());
        ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    }

    std::string dir(const std::string& name) const { return scratch_.path() + "/" + name; }
    std::string home() const { return dir("home"); }
    std::string tokenFile() const { return home() + "/.velmora-config.json"; }

    // Identity files for a host: its machine-id and, optionally, a DMI
    // product UUID with a file mode.
    void identity(const std::string& name, const std::string& machineId,
                  const std::optional<std::string>& uuid = std::nullopt, const std::string& uuidMode = "444") {
        std::filesystem::create_directories(dir(name));
        writeFile(dir(name) + "/machine-id", machineId + "\n");
        if (uuid) {
            writeFile(dir(name) + "/product_uuid", *uuid + "\n");
            writeFile(dir(name) + "/product_uuid.mode", uuidMode);
        }
    }

    std::vector<std::string> cliArgv(const std::string& host, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {kWithIdentity, dir(host), kCli};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    virtual Env cliEnv() const {
        Env env = standin_->env();
        env["HOME"] = home();
        return env;
    }
    RunResult cli(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                  const std::string& host = "a", std::chrono::milliseconds timeout = 40s) {
        return runProgram(cliArgv(host, args), cliEnv(), input, timeout);
    }

    nlohmann::json devices() const { return standin_->state()["devices"]; }
    std::string storedToken() const {
        auto doc = nlohmann::json::parse(readFile(tokenFile()), nullptr, false);
        return doc.is_object() && doc["token"].is_string() ? doc["token"].get<std::string>() : "<no token file>";
    }

    // Logs in as host `host` with the stand-in's bot binding at once.
    void loginBound(const std::string& host = "a") {
        RunResult r = cli({"login"}, std::nullopt, host);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.out.find("\r\nLogged in as Ann\n"), std::string::npos) << r.out;
    }

    void fault(const std::string& json) {
        Status st = standin_->fault(json);
        ASSERT_TRUE(st.isOk()) << st.message();
    }

    ScratchDir scratch_;
    std::optional<StandIn> standin_;
};

}  // namespace velmora::test
