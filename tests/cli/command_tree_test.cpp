// The command tree in-process, with handlers that record what they got.
#include "cli/command_tree.h"
#include "platform/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using velmora::CommandContext;
using velmora::config;
using velmora::Error;
using velmora::Status;

namespace {

// Calls runApp() with argument lists and checks which handler runs, what it receives, the exit
// status and what is logged. Recorder supplies a handler for each command; whichever runs stores
// its name, its arguments and the settings in one Call. EnvGuard fixes PORT and COUNTRY before
// runApp() is called. The table test uses a new Recorder for each row, so an empty call means that
// no handler ran. Later tests set a single handler to follow how errors reach standard error.
struct Call {
    std::string command;
    std::vector<std::string> args;
    // A copy, because the handler gets only a reference and the test looks at the values after
    // runApp() has returned.
    config cfg;
};

struct Recorder {
    std::optional<Call> call;
    velmora::Handler handler(const std::string& name) {
        // The lambda keeps a pointer to this Recorder, which therefore has to stay in place until
        // runApp() returns. The name is copied, since the parameter is gone by then.
        return [this, name](const CommandContext& c, config& cfg) -> Status {
            call = Call{name, c.args(), cfg};
            return {};
        };
    }
    velmora::cli::Handlers handlers() {
        // Filled by position, so the order has to follow the members of Handlers. All entries come
        // from handler(), so swapping two would still compile and show only as a wrong command
        // name.
        return {handler("login"), handler("logout"), handler("vpn list"),
                handler("vpn start"), handler("vpn stop"), handler("proxy list"), handler("proxy start"),
                handler("status")};
    }
};

struct EnvGuard {
    EnvGuard(const char* port, const char* country) {
        // A null pointer removes the variable instead of leaving it alone, so a PORT set in the
        // developer's shell cannot change a result.
        port ? setenv("PORT", port, 1) : unsetenv("PORT");
        country ? setenv("COUNTRY", country, 1) : unsetenv("COUNTRY");
    }
    // Removes both variables; values from before the guard are not put back.
    ~EnvGuard() {
        unsetenv("PORT");
        unsetenv("COUNTRY");
    }
};

// One row of the table. port, country and args are compared only if command is set, so rejected
// rows just hold 0 and empty values there.
struct Case {
    std::vector<std::string> argv;
    const char* envPort;
    const char* envCountry;
    int status;
    const char* command;  // nullptr: no handler runs
    int port;
    std::string country;
    std::vector<std::string> args;
};

TEST(CommandTree, DispatchFlagsAndPositionals) {
    // Flags count only before the command. "vpn start -p 5 Germany" is rejected, but after the
    // first positional everything is passed on: "vpn start Germany -p 5" keeps port 1080 and hands
    // over all three words. A flag beats the environment, so -p 2080 with PORT=3000 gives 2080.
    // Ports are decimal from 1 to 65535: 010 is 10, not octal 8, and 0x10 is rejected.
    const Case cases[] = {
        {{"proxy", "start", "Germany"}, nullptr, nullptr, 0, "proxy start", 1080, "", {"Germany"}},
        {{"-p", "2080", "proxy", "start", "Germany"}, nullptr, nullptr, 0, "proxy start", 2080, "", {"Germany"}},
        {{"--port", "2080", "proxy", "list"}, nullptr, nullptr, 0, "proxy list", 2080, "", {}},
        {{"login"}, "3000", nullptr, 0, "login", 3000, "", {}},
        {{"-p", "2080", "login"}, "3000", nullptr, 0, "login", 2080, "", {}},
        {{"logout"}, nullptr, "Germany", 0, "logout", 1080, "Germany", {}},
        {{"-c", "France", "vpn", "start"}, nullptr, "Germany", 0, "vpn start", 1080, "France", {}},
        {{"vpn", "start", "United", "Kingdom"}, nullptr, nullptr, 0, "vpn start", 1080, "", {"United", "Kingdom"}},
        {{"vpn", "start", "Germany", "-x"}, nullptr, nullptr, 0, "vpn start", 1080, "", {"Germany", "-x"}},
        {{"vpn", "start", "Germany", "-p", "5"}, nullptr, nullptr, 0, "vpn start", 1080, "", {"Germany", "-p", "5"}},
        {{"vpn", "start", "list"}, nullptr, nullptr, 0, "vpn start", 1080, "", {"list"}},
        {{"vpn", "list"}, nullptr, nullptr, 0, "vpn list", 1080, "", {}},
        {{"status"}, nullptr, nullptr, 0, "status", 1080, "", {}},
        {{"vpn", "stop"}, nullptr, nullptr, 0, "vpn stop", 1080, "", {}},
        {{"status", "--bogus"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        // Rejected command lines: no handler runs.
        {{"vpn", "start", "-x", "Germany"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"vpn", "start", "-p", "5", "Germany"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"login", "--port", "5"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"--bogus", "login"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"login"}, "abc", nullptr, 1, nullptr, 0, "", {}},
        {{"login"}, "010x", nullptr, 1, nullptr, 0, "", {}},
        {{"-p", "0x10", "login"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"-p", "-5", "login"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"-p", "0", "login"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"-p", "65536", "login"}, nullptr, nullptr, 1, nullptr, 0, "", {}},
        {{"-p", "65535", "login"}, nullptr, nullptr, 0, "login", 65535, "", {}},
        {{"-p", "010", "login"}, nullptr, nullptr, 0, "login", 10, "", {}},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        // Has to exist before runApp() is called and lasts to the end of the iteration, so no row
        // sees the variables of another.
        EnvGuard env(c.envPort, c.envCountry);
        Recorder rec;
        // The program name comes first, as in main(), and the row's words follow.
        std::vector<std::string> argv{"velmora-cli"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int status = velmora::cli::runApp(argv, rec.handlers());
        // The text is dropped, but the capture has to be ended: GoogleTest allows one capture of a
        // stream at a time, so the next row could not start its own.
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << err;
        if (c.command == nullptr) {
            EXPECT_FALSE(rec.call.has_value());
            // Without a recorded call there is nothing to compare, and the assertion below would
            // fail.
            continue;
        }
        ASSERT_TRUE(rec.call.has_value());
        EXPECT_EQ(rec.call->command, c.command);
        EXPECT_EQ(rec.call->cfg.Port, c.port);
        EXPECT_EQ(rec.call->cfg.Country, c.country);
        // runApp() fills in port and country but leaves the token empty.
        EXPECT_TRUE(rec.call->cfg.Token.empty());
        EXPECT_EQ(rec.call->args, c.args);
    }
}

TEST(CommandTree, UsageTextIsExact) {
    EXPECT_EQ(std::string(velmora::cli::kUsageText).size(), 279u);
}

TEST(CommandTree, HandlerErrorGivesStatusOneAndIsLoggedOnce) {
    struct Case {
        const char* name;
        Status result;
        int status;
        const char* logged;  // a regular expression for standard error
    };
    const Case cases[] = {
        {"no error", Status(), 0, "^$"},
        {"an error", Error("could not register"),
         1, "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} could not register\n$"},
        {"already reported", Error::alreadyReported("Failed to listen on uapi socket: busy"), 1, "^$"},
    };
    for (const Case& c : cases) {
        // Only login is set. The other handlers stay empty, which is fine as long as their
        // commands are not called.
        velmora::cli::Handlers h;
        h.login = [&c](const CommandContext&, config&) { return c.result; };
        testing::internal::CaptureStderr();
        const int status = velmora::cli::runApp({"velmora-cli", "login"}, h);
        const std::string err = testing::internal::GetCapturedStderr();
        // An error marked as already reported still gives status 1; only the log line is left out.
        EXPECT_EQ(status, c.status) << c.name;
        // MatchesRegex has to match the whole text, so a second log line would fail the test as
        // surely as a missing one.
        EXPECT_THAT(err, testing::MatchesRegex(c.logged)) << c.name;
    }
}

// The settings are read once per process: this test must be the only one
// here that reads them (each test runs in a process of its own under ctest).
TEST(CommandTree, MalformedSettingIsAnErrorValueWithStatusOne) {
    setenv("VELMORA_TUNNEL_DNS", "maybe", 1);
    bool handlerRan = false;
    velmora::cli::Handlers h;
    // connectVPN is the handler behind "vpn start". It would read the settings itself, but the
    // malformed value has to end the run before any handler is called.
    h.connectVPN = [&handlerRan](const CommandContext&, config&) {
        handlerRan = true;
        return Status(Error(velmora::settings().primaryApiHost));
    };
    testing::internal::CaptureStderr();
    const int status = velmora::cli::runApp({"velmora-cli", "vpn", "start", "Germany"}, h);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VELMORA_TUNNEL_DNS");
    // The command line itself is valid, so the status comes from the setting alone.
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(handlerRan);
    EXPECT_THAT(err, testing::MatchesRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Invalid setting: "
                                           "VELMORA_TUNNEL_DNS: \"maybe\" is neither on nor off\n$"));
}

}  // namespace
