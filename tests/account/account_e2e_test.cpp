// login, logout and the list/start opening, end to end.
#include "account_e2e.h"
#include "qr_decode.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class UnboundLogin : public AccountEndToEnd {
protected:
    std::vector<std::string> standinOptions() const override { return {}; }
};

TEST_F(UnboundLogin, FirstLoginRegistersPromptsAndGreetsAfterTheBotBinds) {
    auto run = Run::start(cliArgv("a", {"login"}), cliEnv());
    ASSERT_TRUE(run.isOk()) << run.message();
    // The registration prompt and the one of the first poll, at once.
    std::string pin;
    for (int i = 0; i < 200 && pin.empty(); ++i) {
        auto d = devices();
        if (d.is_array() && d.size() == 1 && run.value().outputSoFar().size() >= 2 * prompt(d[0]["pin"]).size())
            pin = d[0]["pin"];
        else
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(pin.empty()) << "no device registered and prompted: " << run.value().outputSoFar();
    EXPECT_EQ(run.value().outputSoFar(), prompt(pin) + prompt(pin));
    // The bot through the stand-in's command line, as a person would use it.
    ASSERT_TRUE(standin_->control({"bind", pin, "--first-name", "Zoë"}).isOk());

    RunResult r = run.value().wait(20s);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    // Bound before the next poll, 5 s after the first: no third prompt.
    EXPECT_EQ(r.out, prompt(pin) + prompt(pin) + "\r\nLogged in as Zoë\n");
    EXPECT_EQ(r.err, "");
    auto d = devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(storedToken(), d[0]["token"]);
    // The identity files really are the test's: host A's identifier is registered.
    EXPECT_EQ(d[0]["regdev"].get<std::string>().substr(0, 6 + kHostAId.size() + 1), "linux:" + kHostAId + ":");
}

TEST_F(AccountEndToEnd, FirstLoginBoundAtOnceAndALaterLoginWithoutPrompt) {
    RunResult first = cli({"login"});
    ASSERT_EQ(first.status, 0) << first.err;
    auto d = devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(first.out, prompt(d[0]["pin"]) + "\r\nLogged in as Ann\n");
    const std::string token = storedToken();
    EXPECT_EQ(token, d[0]["token"]);

    RunResult again = cli({"login"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "\r\nLogged in as Ann\n");
    EXPECT_EQ(storedToken(), token);
    EXPECT_EQ(devices().size(), 1u);  // no new registration
}

TEST_F(AccountEndToEnd, OnATerminalLoginDrawsTheBotLinkBeforeThePrompt) {
    // script(1) runs the program on a pseudo terminal and copies what it shows.
    std::string command;
    for (const auto& word : cliArgv("a", {"login"})) command += "'" + word + "' ";
    RunResult r = runProgram({"script", "--quiet", "--return", "--command", command, "/dev/null"}, cliEnv(),
                             std::nullopt, 40s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The terminal shows each "\n" as "\r\n".
    std::string shown = std::regex_replace(r.out, std::regex("\r\n"), "\n");
    size_t promptAt = shown.find("\rPlease send pin ");
    ASSERT_NE(promptAt, std::string::npos) << shown;
    ASSERT_GT(promptAt, 0u) << "nothing drawn before the prompt";
    EXPECT_EQ(decodeQrDrawing(shown.substr(0, promptAt), scratch_.path()), kBot);
    EXPECT_EQ(shown.find("\rPlease send pin ", promptAt + 1), std::string::npos) << "one prompt, bound at once";
    EXPECT_NE(shown.find("\r\nLogged in as Ann\n", promptAt), std::string::npos) << shown;
}

TEST_F(AccountEndToEnd, StaleOrEmptyStoredTokenRegistersAnew) {
    for (const std::string stored : {"0123456789abcdef-no-longer-known", ""}) {
        SCOPED_TRACE("stored token \"" + stored + "\"");
        writeFile(tokenFile(), nlohmann::json{{"token", stored}}.dump());
        size_t before = devices().size();
        RunResult r = cli({"login"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto d = devices();
        ASSERT_EQ(d.size(), before + 1);
        const auto& fresh = d.back();
        EXPECT_EQ(r.out, prompt(fresh["pin"]) + "\r\nLogged in as Ann\n");
        EXPECT_EQ(storedToken(), fresh["token"]);
    }
}

// While login waits for the bot, only a token the service says it does not
// know (403, 404; 401 above) leads to a new registration. Any other failure
// is logged and the same token asked again at the next tick, so the pin on
// the screen stays the one to send.
TEST_F(AccountEndToEnd, LoginRegistersAnewOnlyForAnUnknownToken) {
    struct Case {
        const char* fault;
        bool registersAnew;
        std::string logged;  // the start of the one log line, if any
    };
    const Case cases[] = {
        {R"({"status": 429, "body": "slow down"})", false, "Error getting device info: Response not 200"},
        {R"({"drop": true})", false, "Error getting device info: "},
        {R"({"status": 200, "body": "[1, 2]"})", false, "Error getting device info: json: "},
        {R"({"status": 403, "body": "{}"})", true, ""},
        {R"({"status": 404, "body": "{}"})", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::filesystem::remove(tokenFile());
        const size_t before = devices().size();
        auto f = nlohmann::json::parse(c.fault);
        f["endpoint"] = "device_info";
        f["times"] = 1;  // the first poll only; the bot binds at once
        fault(f.dump());
        RunResult r = cli({"login"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto d = devices();
        ASSERT_EQ(d.size(), before + (c.registersAnew ? 2 : 1));
        const auto& first = d[before];
        const auto& last = d.back();
        EXPECT_EQ(r.out, prompt(first["pin"]) + prompt(last["pin"]) + "\r\nLogged in as Ann\n");
        EXPECT_EQ(storedToken(), last["token"]);
        auto lines = logMessages(r.err);
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << r.err;
        } else {
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        }
    }
}

// An empty stored token cannot be known to the service: the device
// registers even when the first poll fails for another reason.
TEST_F(AccountEndToEnd, EmptyStoredTokenRegistersWhateverTheFailure) {
    writeFile(tokenFile(), R"({"token": ""})");
    fault(R"({"endpoint": "device_info", "status": 500, "times": 1})");
    RunResult r = cli({"login"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(r.out, prompt(d[0]["pin"]) + "\r\nLogged in as Ann\n");
    EXPECT_EQ(storedToken(), d[0]["token"]);
}

TEST_F(AccountEndToEnd, RefusedRegistrationEndsLoginWithStatusOne) {
    fault(R"({"endpoint": "register", "status": 500, "body": "{\"token\": \"t\", \"pin\": \"1\"}"})");
    RunResult r = cli({"login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{"Error registering device: could not register",
                                                            "could not register"}));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

class OtherClientKey : public AccountEndToEnd {
protected:
    std::vector<std::string> standinOptions() const override { return {"--client-key", "another-key-00001"}; }
    // The program signs with its default key, which this service does not accept.
    Env cliEnv() const override {
        Env env = AccountEndToEnd::cliEnv();
        env.erase("VELMORA_CLIENT_KEY");
        return env;
    }
};

TEST_F(OtherClientKey, RegistrationSignedWithAnotherKeyIsRefused) {
    RunResult r = cli({"login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{"Error registering device: could not register",
                                                            "could not register"}));
    EXPECT_TRUE(devices().empty());
}

TEST_F(AccountEndToEnd, OpeningWithATokenTheServiceRejects) {
    writeFile(tokenFile(), R"({"token": "not-issued-by-the-service"})");
    for (const char* cmd : {"vpn list", "proxy list", "vpn start Germany", "proxy start Germany"}) {
        SCOPED_TRACE(cmd);
        std::vector<std::string> args;
        std::istringstream words(cmd);
        for (std::string w; words >> w;) args.push_back(w);
        RunResult r = cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{"Error getting device info: Response not 200",
                                                                "Error checking access: Response not 200"}));
    }
    EXPECT_EQ(storedToken(), "not-issued-by-the-service");
}

TEST_F(AccountEndToEnd, OpeningWithoutToken) {
    RunResult none = cli({"vpn", "list"});
    EXPECT_EQ(none.out, "You are not logged in\n");
    writeFile(tokenFile(), R"({"token": ""})");
    RunResult empty = cli({"proxy", "list"});
    EXPECT_EQ(empty.out, "You are not logged in\n");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(standin_->state()["requests"].empty());  // the service was not asked
}

TEST_F(AccountEndToEnd, DeviceOfAnotherHostIsDeletedAndTheTokenCleared) {
    loginBound("a");
    identity("b", kHostB);
    RunResult r = cli({"vpn", "list"}, std::nullopt, "b");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logMessages(r.err),
              (std::vector<std::string>{"Device is not same as registered device", "Please login first"}));
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(storedToken(), "");
    EXPECT_EQ(cli({"vpn", "list"}, std::nullopt, "b").out, "You are not logged in\n");
}

TEST_F(AccountEndToEnd, RefusedDeletionOfAnotherHostsDeviceEndsWithStatusOne) {
    loginBound("a");
    const std::string token = storedToken();
    identity("b", kHostB);
    fault(R"({"endpoint": "delete", "status": 500})");
    RunResult r = cli({"proxy", "list"}, std::nullopt, "b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{"Device is not same as registered device"}));
    EXPECT_EQ(storedToken(), token);
    EXPECT_EQ(devices().size(), 1u);
}

TEST_F(AccountEndToEnd, UnreadableFirstIdentitySourceDeletesNothing) {
    // Logged in by a run that could read the DMI product UUID (as root)...
    identity("root", kHostB, kUuid, "444");
    loginBound("root");
    auto d = devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["regdev"].get<std::string>().substr(0, 6 + kUuid.size()), "linux:" + kUuid);
    const std::string token = storedToken();

    // ...checked by a run that cannot: its identifier comes from machine-id.
    identity("user", kHostB, kUuid, "000");
    RunResult r = cli({"vpn", "list"}, std::nullopt, "user");
    EXPECT_EQ(r.status, 0);
    auto lines = logMessages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("Error checking access: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("product_uuid"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("run as the user who logged in"), std::string::npos) << lines[0];
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_EQ(storedToken(), token);
}

TEST_F(AccountEndToEnd, LogoutAnswers) {
    struct Case {
        std::optional<std::string> input;
        bool logsOut;
    };
    const std::vector<Case> cases = {
        {"y\n", true}, {" y\n", true}, {"y and more\n", true}, {"Y\n", false},
        {"yes\n", false}, {"\n", false}, {"", false}, {std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answer \"" + c.input.value_or("<none>") + "\"");
        // Only a logout that happened needs a new login.
        if (!std::filesystem::exists(tokenFile()) || storedToken().empty()) loginBound();
        const std::string token = storedToken();
        size_t before = devices().size();
        RunResult r = cli({"logout"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (c.logsOut) {
            EXPECT_EQ(r.out, "Do you want to logout? [y/N]\nLogged out\n");
            EXPECT_EQ(storedToken(), "");
            EXPECT_EQ(devices().size(), before - 1);
        } else {
            EXPECT_EQ(r.out, "Do you want to logout? [y/N]\n");
            EXPECT_EQ(storedToken(), token);
            EXPECT_EQ(devices().size(), before);
        }
    }
}

TEST_F(AccountEndToEnd, LogoutWithoutToken) {
    EXPECT_EQ(cli({"logout"}, "y\n").out, "You are not logged in\n");
    writeFile(tokenFile(), R"({"token": ""})");
    RunResult r = cli({"logout"}, "y\n");
    EXPECT_EQ(r.out, "You are not logged in\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(AccountEndToEnd, LogoutWhileTheServiceIsDown) {
    loginBound();
    standin_->stop();
    RunResult r = cli({"logout"}, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Do you want to logout? [y/N]\nLogged out\n");
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{"Could not delete device, please remove it from Telegra "
                                                            "Bot " + kBot + " using /device command."}));
    EXPECT_EQ(storedToken(), "");
}

// A misbehaving service: the stored token is never corrupted, and commands
// that are not meant to wait end.
TEST_F(AccountEndToEnd, MisbehavingServiceLeavesTheTokenAlone) {
    loginBound();
    const std::string token = storedToken();
    const std::string file = readFile(tokenFile());
    struct Case {
        const char* name;
        std::string fault;
        std::string logged;  // the start of the "Error getting device info:" line
    };
    const std::vector<Case> cases = {
        {"garbage body", R"({"endpoint": "device_info", "status": 200, "body": "<html>oops</html>"})",
         "Error getting device info: "},
        {"wrong JSON types", R"({"endpoint": "device_info", "status": 200, "body": "{\"customer\": {\"id\": \"1\"}}"})",
         "Error getting device info: "},
        {"connection dropped", R"({"endpoint": "device_info", "drop": true})", "Error getting device info: "},
        {"server error", R"({"endpoint": "device_info", "status": 502, "body": "Bad gateway"})",
         "Error getting device info: Response not 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault(c.fault);
        RunResult r = cli({"vpn", "list"});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0);
        auto lines = logMessages(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind("Error checking access: ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[0].find(token), std::string::npos);
        EXPECT_EQ(readFile(tokenFile()), file);
    }
    // A slow answer is waited for and then used.
    fault(R"({"endpoint": "device_info", "delay": 3})");
    RunResult slow = cli({"proxy", "list"});
    EXPECT_EQ(slow.err.find("Error"), std::string::npos) << slow.err;
    EXPECT_EQ(readFile(tokenFile()), file);

    // A registration answered with garbage: login fails, no token is stored.
    std::filesystem::remove(tokenFile());
    fault(R"({"endpoint": "register", "status": 201, "body": "not json"})");
    RunResult login = cli({"login"});
    EXPECT_EQ(login.status, 1);
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

}  // namespace
}  // namespace velmora::test
