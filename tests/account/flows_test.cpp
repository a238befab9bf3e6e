// The login, access-check and logout flows against a scripted service, with
// the token file in a temporary home directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "account/access.h"
#include "account/login.h"
#include "account/logout.h"
#include "fake_service.h"

namespace velmora {
namespace {

using test::FakeService;
using State = IdentityReading::State;

const std::string kHostId = "4c4c4544-0042-3510-8052-b4c04f565931";
// The second ':'-separated field is the host identifier. kMine carries the one SetUp scripts as
// the dmi reading, so access is granted; kOther carries another and is refused.
const std::string kMine = "linux:" + kHostId + ":box:0.0.1";
const std::string kOther = "linux:11111111-2222-3333-4444-555555555555:other:0.0.1";

// Captures what a flow prints, through a real FILE*.
class Output {
public:
    Output() : f_(std::tmpfile()) {}
    ~Output() { std::fclose(f_); }
    std::FILE* file() { return f_; }
    // Flushes first, since the flow writes through stdio's buffer, then reads from the start, so a
    // second call returns the whole text again.
    std::string text() {
        std::fflush(f_);
        std::rewind(f_);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
        return s;
    }

private:
    std::FILE* f_;
};

class FlowsTest : public ::testing::Test {
protected:
    // An empty home for each test keeps a token stored by one from turning the next one's login
    // into a stored-token login.
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-account-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ::setenv("HOME", home_.c_str(), 1);
        service.sources = {{"dmi", State::Value, kHostId, ""}};
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::string tokenFile() const {
        std::ifstream f(home_ + "/.velmora-config.json");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The clock stands still and the wait only counts, so the login loop runs through its scripted
    // answers at once and ticks holds the number of waits.
    Status login(Output& out) {
        return runLogin(cfg, service, [this] { return Ticker(kLoginPollPeriod, [] { return Ticker::Clock::time_point{}; }, [this](Ticker::Clock::time_point) { ++ticks; }); }, out.file());
    }

    std::string home_;
    FakeService service;
    config cfg;
    int ticks = 0;
};

// The service's answer for a token it does not know (401, 403, 404).
DeviceInfoAnswer unknownToken() { return {Error("Response not 200"), true}; }

// The leading carriage return redraws the same terminal line and no newline follows; in a captured
// file the repeated prompts simply follow one another.
std::string prompt(const std::string& pin) {
    return "\rPlease send pin \033[32m" + pin + "\033[0m to Telegram Bot https://t.me/velmora_bot ";
}

// Each pass prints the prompt with the pin known so far, then asks for the device. Ids 0, 0 and 7
// therefore give three prompts, the last one before the answer that ends the loop, and two ticks
// between the passes.
TEST_F(FlowsTest, FirstLoginRegistersPromptsAndGreetsOnceBound) {
    service.registrations = {Registration{"tok-1", "111111"}};
    service.infos = {DeviceState{"111111", 0, "", kMine}, DeviceState{"111111", 0, "", kMine},
                     DeviceState{"111111", 7, "Ann", kMine}};
    Output out;
    ASSERT_TRUE(login(out).isOk());
    EXPECT_EQ(out.text(), prompt("111111") + prompt("111111") + prompt("111111") + "\r\nLogged in as Ann\n");
    EXPECT_EQ(service.registrationCount, 1);
    EXPECT_EQ(service.infoTokens, (std::vector<std::string>{"tok-1", "tok-1", "tok-1"}));
    EXPECT_EQ(ticks, 2);
    EXPECT_NE(tokenFile().find("\"tok-1\""), std::string::npos);
}

// The id is a float: 0.5 would become 0 if cut to an integer, and -3 would fail a test for greater
// than zero, yet both must end the login.
TEST_F(FlowsTest, AnyNonZeroCustomerIdCountsAsBound) {
    for (float id : {0.5f, -3.0f}) {
        service.registrations = {Registration{"tok", "1"}};
        service.infos = {DeviceState{"1", id, "Bo", kMine}};
        Output out;
        ASSERT_TRUE(login(out).isOk());
        EXPECT_EQ(out.text(), prompt("1") + "\r\nLogged in as Bo\n");
        // With a token left on disk the second round would start without a pin, and as its first
        // answer is already bound, no prompt would be printed.
        std::filesystem::remove(home_ + "/.velmora-config.json");
    }
}

// Each rejected token leads to a new registration, and the next prompt must carry the new pin,
// because the old one belongs to a token the service does not know.
TEST_F(FlowsTest, UnknownTokenRegistersAnewEachPass) {
    service.registrations = {Registration{"tok-1", "111111"}, Registration{"tok-2", "222222"},
                             Registration{"tok-3", "333333"}};
    service.infos = {unknownToken(), unknownToken(), DeviceState{"333333", 1, "Cy", kMine}};
    Output out;
    ASSERT_TRUE(login(out).isOk());
    EXPECT_EQ(out.text(), prompt("111111") + prompt("222222") + prompt("333333") + "\r\nLogged in as Cy\n");
    EXPECT_EQ(service.infoTokens, (std::vector<std::string>{"tok-1", "tok-2", "tok-3"}));
    EXPECT_NE(tokenFile().find("\"tok-3\""), std::string::npos);
}

// A failure that is not about the token (a 500, a 429, a time-out, a body
// of the wrong shape): logged, and asked again at the next tick with the
// same token, while the prompt keeps the pin the user may have sent.
TEST_F(FlowsTest, PassingFailuresKeepTheTokenAndThePin) {
    service.registrations = {Registration{"tok-1", "111111"}};
    // A bare Error, unlike unknownToken(), does not mark the token as unknown. Three of the five
    // answers fail this way, which still makes five prompts, five calls with tok-1 and four ticks.
    service.infos = {Error("Response not 200"), Error("could not resolve"), DeviceState{"111111", 0, "", kMine},
                     Error("json: the document is null"), DeviceState{"111111", 4, "Di", kMine}};
    Output out;
    testing::internal::CaptureStderr();
    Status st = login(out);
    // Ends the capture before the first ASSERT, which can leave the test early; googletest allows
    // one stderr capture at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.isOk()) << st.message();
    EXPECT_EQ(out.text(), prompt("111111") + prompt("111111") + prompt("111111") + prompt("111111") +
                              prompt("111111") + "\r\nLogged in as Di\n");
    EXPECT_EQ(service.registrationCount, 1);
    EXPECT_EQ(service.infoTokens, std::vector<std::string>(5, "tok-1"));
    EXPECT_EQ(ticks, 4);
    EXPECT_NE(tokenFile().find("\"tok-1\""), std::string::npos);
    for (const char* line : {"Error getting device info: Response not 200\n",
                             "Error getting device info: could not resolve\n",
                             "Error getting device info: json: the document is null\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

// With a stored token and no pin known yet, a failing pass shows no prompt.
TEST_F(FlowsTest, StoredTokenAndPassingFailureShowsNoPromptUntilAPinIsKnown) {
    // The temporary stream is closed at the end of this statement, so the token is on disk before
    // login reads it.
    std::ofstream(home_ + "/.velmora-config.json") << R"({"token": "tok-0"})";
    service.infos = {Error("Response not 200"), DeviceState{"222222", 0, "", kMine}, DeviceState{"222222", 2, "Ed", kMine}};
    Output out;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(login(out).isOk());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Error getting device info: Response not 200"), 20u);
    // Pass one fails with no pin known, pass two learns 222222 too late for its own prompt, and
    // pass three prints it and finds customer 2.
    EXPECT_EQ(out.text(), prompt("222222") + "\r\nLogged in as Ed\n");
    EXPECT_EQ(service.registrationCount, 0);
    EXPECT_EQ(ticks, 2);
}

// A failed first registration must leave no trace: no prompt, no device-information call and no
// token file that a later run could pick up.
TEST_F(FlowsTest, RegistrationFailureEndsLoginWithItsError) {
    service.registrations = {Error("could not register")};
    Output out;
    Status st = login(out);
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message(), "could not register");
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(service.infoTokens.empty());
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.velmora-config.json"));
}

TEST_F(FlowsTest, RegistrationFailureDuringPollingEndsLogin) {
    service.registrations = {Registration{"tok-1", "111111"}, Error("could not register")};
    service.infos = {unknownToken()};
    Output out;
    Status st = login(out);
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(out.text(), prompt("111111"));
    EXPECT_NE(tokenFile().find("\"tok-1\""), std::string::npos);  // the good token stays
}

TEST_F(FlowsTest, CheckAccessTable) {
    struct Case {
        const char* name;
        DeviceInfoAnswer info;
        std::vector<IdentityReading> sources;
        int want;  // 1 granted, 0 refused, -1 error
        bool deletes;
    };
    // A refusal deletes the device and clears the token, while an error changes neither. That is
    // why an unreadable first source must give an error, although machine-id does not match. The
    // same-host row has customer 0: access does not depend on a bound customer.
    const std::vector<Case> cases = {
        {"info fails", Error("Response not 200"), {{"dmi", State::Value, kHostId, ""}}, -1, false},
        {"same host", DeviceState{"1", 0, "", kMine}, {{"dmi", State::Value, kHostId, ""}}, 1, false},
        {"other host", DeviceState{"1", 3, "Ann", kOther}, {{"dmi", State::Value, kHostId, ""}}, 0, true},
        {"first source unreadable", DeviceState{"1", 3, "Ann", kMine},
         {{"dmi", State::Unreadable, "", "Permission denied"}, {"machine-id", State::Value, "abc", ""}}, -1, false},
        {"no ':' in the string", DeviceState{"1", 3, "Ann", ""}, {{"dmi", State::Value, kHostId, ""}}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc;
        svc.infos = {c.info};
        svc.sources = c.sources;
        config run;
        run.Token = "tok-9";
        auto r = checkAccess(run, svc);
        if (c.want < 0) {
            EXPECT_FALSE(r.isOk());
        } else {
            ASSERT_TRUE(r.isOk()) << r.message();
            EXPECT_EQ(r.value(), c.want == 1);
        }
        EXPECT_EQ(svc.deletedTokens.size(), c.deletes ? 1u : 0u);
        EXPECT_EQ(run.Token, c.deletes ? "" : "tok-9");
    }
}

// The mismatch line is already logged when checkAccess returns, so it marks its error as reported,
// and the deletion's own text stays out of the log.
TEST_F(FlowsTest, RefusedDeletionEndsTheRunAfterTheOneLine) {
    service.infos = {DeviceState{"1", 3, "Ann", kOther}};
    service.deletion = Error("Response not 204");
    cfg.Token = "tok-9";
    testing::internal::CaptureStderr();
    auto r = checkAccess(cfg, service);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.isOk());
    EXPECT_TRUE(r.error().reported());  // no further message
    EXPECT_NE(err.find("Device is not same as registered device\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Response not 204"), std::string::npos) << err;
    EXPECT_EQ(cfg.Token, "tok-9");  // the token file is left as it was
}

TEST_F(FlowsTest, OpeningHandsTheRefusedDeletionBackWithoutAnotherLine) {
    service.infos = {DeviceState{"1", 3, "Ann", kOther}};
    service.deletion = Error("Response not 204");
    cfg.Token = "tok-9";
    ASSERT_TRUE(cfg.saveToken());
    config run;
    testing::internal::CaptureStderr();
    auto r = openSession(run, service, stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.isOk());
    EXPECT_TRUE(r.error().reported());
    // For an error marked as reported, openSession adds neither its access-check message nor the
    // hint to log in.
    EXPECT_EQ(err.find("Error checking access"), std::string::npos) << err;
    EXPECT_EQ(err.find("Please login first"), std::string::npos) << err;
}

// Only the first line counts: "\nyes\n" gives an empty word, where operator>> would skip the
// newline and return yes. Leading blanks are dropped, case is kept, and a missing final newline
// does no harm.
TEST(ReadFirstWord, TakesTheFirstWordOfTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"y\n", "y"},     {" y\n", "y"},  {"\ty  more words\n", "y"}, {"Y\n", "Y"},
        {"yes\n", "yes"}, {"\n", ""},      {"", ""},                  {"y", "y"},
        {"\nyes\n", ""},  {"   \n", ""},
    };
    for (const auto& [input, want] : cases) {
        std::istringstream in(input);
        EXPECT_EQ(readFirstWord(in), want) << "input: \"" << input << "\"";
    }
}

}  // namespace
}  // namespace velmora
