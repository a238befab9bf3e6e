// Text from the service never reaches the terminal or the log with its
// control characters: names, the first name, the pin, the registered device
// string and the endpoint the service sent, through the real program.
#include "account_e2e.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A window title, a bell and an erase-line sequence.
const std::string kHostile = "\x1b]0;x\x07\x1b[2K";
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string kShown = R + "]0;x" + R + R + "[2K";

// The program's own colour sequences are the only escapes it may write.
std::string withoutOwnColours(std::string text) {
    for (const std::string seq : {"\033[32m", "\033[0m"})
        for (size_t at; (at = text.find(seq)) != std::string::npos;) text.erase(at, seq.size());
    return text;
}

void expectNoControlBytes(const RunResult& r) {
    for (const std::string& stream : {withoutOwnColours(r.out), r.err}) {
        EXPECT_EQ(stream.find('\x1b'), std::string::npos) << stream;
        EXPECT_EQ(stream.find('\x07'), std::string::npos) << stream;
        EXPECT_EQ(stream.find("\xC2\x9B"), std::string::npos) << stream;
    }
}

class ServiceText : public AccountEndToEnd {
protected:
    std::vector<std::string> standinOptions() const override {
        return {"--auto-bind", "0", "--first-name", "Ann" + kHostile};
    }
    void login() {
        RunResult r = cli({"login"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void catalogue(const std::string& kind, const nlohmann::json& body) {
        ASSERT_TRUE(standin_->request("PUT", "/catalogue/" + kind, body.dump()).isOk());
    }
};

TEST_F(ServiceText, PinAndFirstNameAreShownWithoutControlCharacters) {
    // The first poll answers an unbound device whose pin carries the
    // sequences; the next one (a tick later) finds the customer bound.
    nlohmann::json unbound = {{"customer", nullptr}, {"pin", "12" + kHostile + "\xC2\x9B" "34"},
                              {"device_info", {{"regdev", "x"}}}};
    fault(nlohmann::json{{"endpoint", "device_info"}, {"status", 200}, {"body", unbound.dump()}, {"times", 1}}.dump());
    RunResult r = cli({"login"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = devices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(r.out, prompt(d[0]["pin"]) + prompt("12" + kShown + R + "34") + "\r\nLogged in as Ann" + kShown + "\n");
    expectNoControlBytes(r);
}

TEST_F(ServiceText, ListedNamesAreShownWithoutControlCharacters) {
    login();
    catalogue("vpn", {{"commands", ""}, {"ipv4", "10.0.0.2"}, {"ipv6", "fd00::2"},
                      {"servers", {{{"name", "Ger" + kHostile + "many"}, {"endpoint", "127.0.0.1:51820"}},
                                   {{"name", "\x7f\xC2\x85" "Next"}, {"endpoint", "127.0.0.1:51820"}}}}});
    catalogue("proxy", {{{"name", "Fr" + kHostile + "ance"}, {"flag", ""}, {"configs", nlohmann::json::array()}}});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"vpn", "list"}, "\033[32m\nAvailable VPN countries:\033[0m\nGer" + kShown + "many\n" + R + R + "Next\n"},
        {{"proxy", "list"}, "\033[32m\nAvailable countries:\033[0m\nFr" + kShown + "ance\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult r = cli(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        expectNoControlBytes(r);
    }
}

TEST_F(ServiceText, ErrorsQuotingServiceValuesAreLoggedWithoutControlCharacters) {
    login();
    // Endpoints the lookup refuses; its error quotes them.
    catalogue("vpn", {{"commands", ""}, {"ipv4", "10.0.0.2"}, {"ipv6", "fd00::2"},
                      {"servers", {{{"name", "Bad"}, {"endpoint", std::string(64, 'h') + kHostile + ".test:51820"}},
                                   {{"name", "Six"}, {"endpoint", "[::1" + kHostile + "]:51820"}}}}});
    for (const char* name : {"Bad", "Six"}) {
        SCOPED_TRACE(name);
        RunResult r = cli({"vpn", "start", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("ERROR: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(kShown), std::string::npos) << r.out;
        expectNoControlBytes(r);
    }
    // A registered device string without a host identifier is quoted in
    // the access check's error.
    nlohmann::json info = {{"customer", {{"id", 1}, {"first_name", "Ann"}}}, {"pin", "1"},
                           {"device_info", {{"regdev", "no-colon" + kHostile}}}};
    fault(nlohmann::json{{"endpoint", "device_info"}, {"status", 200}, {"body", info.dump()}, {"times", 1}}.dump());
    RunResult r = cli({"proxy", "list"});
    EXPECT_EQ(logMessages(r.err),
              (std::vector<std::string>{"Error checking access: the registered device string \"no-colon" + kShown +
                                            "\" has no host identifier"}));
    expectNoControlBytes(r);
}

}  // namespace
}  // namespace velmora::test
