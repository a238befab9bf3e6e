/*
 * Checks how a server's endpoint text is split into host and port and then turned into an IPv4
 * endpoint. EndpointV4 takes its lookup as an argument, so the tests feed it fixed answers and
 * record which hosts it asks for, with no DNS involved. Failures come in two kinds, told apart by
 * reported(): those already printed to standard output, and those left for the caller to print.
 */
#include "vpn/vpn_server.h"

#include <gtest/gtest.h>

namespace velmora::vpn {
namespace {

Vpnserver server(std::string name, std::string endpoint = "", std::string flag = "") {
    Vpnserver s;
    s.Name = std::move(name);
    s.Endpoint = std::move(endpoint);
    s.Flag = std::move(flag);
    return s;
}

TEST(Vpnserver, SplitsEndpointAtColons) {
    struct Case {
        const char* endpoint;
        const char* domain;
        const char* port;
    };
    // The domain ends at the first colon and the port at the second, so "host:1:2" gives port "1"
    // and drops ":2". A missing part is an empty string, not an error.
    const Case cases[] = {
        {"de.vpn.example:51820", "de.vpn.example", "51820"},
        {"de.vpn.example", "de.vpn.example", ""},
        {"", "", ""},
        {"host:1:2", "host", "1"},
        {":51820", "", "51820"},
        {"host:", "host", ""},
    };
    for (const Case& c : cases) {
        Vpnserver s = server("", c.endpoint);
        EXPECT_EQ(s.Domain(), c.domain) << c.endpoint;
        EXPECT_EQ(s.port(), c.port) << c.endpoint;
    }
}

TEST(Vpnserver, NamePrettyMarksConnected) {
    Vpnserver s = server("Germany", "", "🇩🇪");
    EXPECT_EQ(s.NamePretty(), "🇩🇪 Germany");
    // The text follows the current flag, so the same object gains the mark on the next call.
    s.Connected = true;
    EXPECT_EQ(s.NamePretty(), "🇩🇪 Germany \u2705");
}

// Gives the same answer for any host. The answer is captured by value, but `asked` is a raw
// pointer, so the vector must outlive the returned lookup.
IPv4Lookup fixedLookup(Result<std::vector<std::string>> answer, std::vector<std::string>* asked = nullptr) {
    return [answer, asked](const std::string& host) {
        if (asked) asked->push_back(host);
        return answer;
    };
}

TEST(Vpnserver, EndpointV4UsesFirstAddressOfTheHost) {
    std::vector<std::string> asked;
    Vpnserver s = server("", "de.vpn.example:51820");
    auto r = s.EndpointV4(fixedLookup(std::vector<std::string>{"192.0.2.7", "192.0.2.8"}, &asked));
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().endpoint, "192.0.2.7:51820");
    EXPECT_EQ(r.value().address, "192.0.2.7");
    // One lookup, for the host with its port already cut off.
    EXPECT_EQ(asked, std::vector<std::string>{"de.vpn.example"});
}

TEST(Vpnserver, EndpointWithoutPortGivesLoneColon) {
    Vpnserver s = server("", "de.vpn.example");
    auto r = s.EndpointV4(fixedLookup(std::vector<std::string>{"192.0.2.7"}));
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().endpoint, "192.0.2.7:");
}

TEST(Vpnserver, IPv4LiteralIsUsedWithoutLookup) {
    std::vector<std::string> asked;
    Vpnserver s = server("", "198.51.100.4:51820");
    // This lookup can only fail, so a good result already shows that it was bypassed.
    auto r = s.EndpointV4(fixedLookup(Error("must not be asked"), &asked));
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().endpoint, "198.51.100.4:51820");
    EXPECT_TRUE(asked.empty());
}

TEST(Vpnserver, FailuresArePrintedAndReturned) {
    struct Case {
        const char* endpoint;
        Result<std::vector<std::string>> answer;
        const char* printed;  // a part of the "ERROR: " line
    };
    // The IPv6 rows carry a lookup answer that would succeed, so their failure must come from the
    // endpoint text itself, with or without brackets.
    const Case cases[] = {
        {"de.vpn.example:51820", Error("lookup timed out"), "ERROR: lookup timed out\n"},
        {"[fd00::5]:51820", std::vector<std::string>{"192.0.2.1"}, "is an IPv6 address"},
        {"fd00::5:51820", std::vector<std::string>{"192.0.2.1"}, "is an IPv6 address"},
    };
    for (const Case& c : cases) {
        Vpnserver s = server("", c.endpoint);
        testing::internal::CaptureStdout();
        auto r = s.EndpointV4(fixedLookup(c.answer));
        // Ends the capture before the ASSERT below can leave the test; gtest allows only one
        // stdout capture at a time.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r) << c.endpoint;
        // Printed here, so the caller ends without printing it again.
        EXPECT_TRUE(r.error().reported()) << c.endpoint;
        // Searching backwards from position 0 can match only there, which makes this a "starts
        // with" check.
        EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
}

TEST(Vpnserver, EmptyAnswerIsTheErrorNoIPForTheCallerToReport) {
    Vpnserver s = server("", "de.vpn.example:51820");
    testing::internal::CaptureStdout();
    // The lookup itself succeeds here, with no addresses in its answer.
    auto r = s.EndpointV4(fixedLookup(std::vector<std::string>{}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "No IP");
    EXPECT_FALSE(r.error().reported());
}

}  // namespace
}  // namespace velmora::vpn
