/*
 * Pins down how the service's JSON reply becomes a VpnList, how a country name picks a server from
 * it, and how the chosen endpoint joins the commands as UAPI text. Each test feeds literals
 * straight to the functions, so no network, tunnel or privilege is involved. The tests share only
 * constant input and a small builder, and can run in any order.
 */
#include "vpn/vpn_catalogue.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "vpn/tunnel.h"
#include "vpn/vpn_commands.h"

namespace velmora::vpn {
namespace {

// Fields not passed here keep their Vpnserver defaults. The endpoint comes before the flag, so a
// server with only a flag needs an empty endpoint in between.
Vpnserver server(std::string name, std::string endpoint = "", std::string flag = "") {
    Vpnserver s;
    s.Name = std::move(name);
    s.Endpoint = std::move(endpoint);
    s.Flag = std::move(flag);
    return s;
}

// In a raw string the \n stays a backslash and an n, so it is the JSON decoder that turns it into
// a line feed. The first server carries an unknown key, which must be ignored; the second omits
// dns1, dns2 and client_config.
constexpr const char* kFull = R"({
  "commands": "private_key=aa\npublic_key=bb\nallowed_ip=0.0.0.0/0\n",
  "servers": [
    {"endpoint": "de.vpn.example:51820", "flag": "DE", "name": "Germany", "dns1": "1.1.1.1",
     "dns2": "8.8.8.8", "client_config": "[Interface]", "extra": 5},
    {"endpoint": "nl.vpn.example:51820", "flag": "NL", "name": "Netherlands", "Connected": true}
  ],
  "ipv4": "10.14.3.7",
  "ipv6": "fd00::3:7",
  "subscription_id": 42
})";

TEST(ParseVPNJSON, DecodesEveryField) {
    auto list = parseVPNJSON(kFull);
    ASSERT_TRUE(list) << list.message();
    const VpnList& v = list.value();
    EXPECT_EQ(v.Commands, "private_key=aa\npublic_key=bb\nallowed_ip=0.0.0.0/0\n");
    EXPECT_EQ(v.Ipv4, "10.14.3.7");
    EXPECT_EQ(v.Ipv6, "fd00::3:7");
    EXPECT_EQ(v.SubscriptionId, 42);
    // Must stop the test on a mismatch, because the lines below index both servers.
    ASSERT_EQ(v.Servers.size(), 2u);
    EXPECT_EQ(v.Servers[0].Endpoint, "de.vpn.example:51820");
    EXPECT_EQ(v.Servers[0].Flag, "DE");
    EXPECT_EQ(v.Servers[0].Name, "Germany");
    EXPECT_EQ(v.Servers[0].DNS1, "1.1.1.1");
    EXPECT_EQ(v.Servers[0].DNS2, "8.8.8.8");
    EXPECT_EQ(v.Servers[0].ClientConfig, "[Interface]");
    EXPECT_FALSE(v.Servers[0].Connected);
    EXPECT_EQ(v.Servers[1].DNS1, "");  // absent
    EXPECT_TRUE(v.Servers[1].Connected);
}

TEST(ParseVPNJSON, DecodingRules) {
    struct Case {
        const char* body;
        bool ok;
        size_t servers;
    };
    // Null counts as absent, keys match in any letter case and duplicate names are kept. One value
    // of the wrong type fails the whole document, however deep it sits: 4.5 is refused for the
    // integer id, and so is "42" in quotes.
    const Case cases[] = {
        {"{}", true, 0},
        {"null", true, 0},
        {R"({"servers": null, "commands": null})", true, 0},
        {R"({"SERVERS": [{"NAME": "Germany"}], "Subscription_Id": 3})", true, 1},
        {R"({"servers": [{"name": "A"}, {"name": "A"}]})", true, 2},
        {R"({"subscription_id": "42"})", false, 0},
        {R"({"subscription_id": 4.5})", false, 0},
        {R"({"commands": {}})", false, 0},
        {R"({"servers": [{"name": 7}]})", false, 0},
        {R"({"servers": {"name": "Germany"}})", false, 0},
        {R"({"servers": [{"name": "A", "Connected": "yes"}]})", false, 0},
        {"[]", false, 0},
        {"{", false, 0},
    };
    for (const Case& c : cases) {
        auto list = parseVPNJSON(c.body);
        EXPECT_EQ(list.isOk(), c.ok) << c.body;
        // The expected count matters only for accepted bodies; in refused rows its 0 is a filler.
        if (list) {
            EXPECT_EQ(list.value().Servers.size(), c.servers) << c.body;
        }
    }
}

TEST(CheckTunnelsBody, AcceptsObjectOrNullOnly) {
    EXPECT_TRUE(checkTunnelsBody("{}"));
    EXPECT_TRUE(checkTunnelsBody("null"));
    // Only the outermost value is judged here. parseVPNJSON refuses a string in this field.
    EXPECT_TRUE(checkTunnelsBody(R"({"subscription_id": "wrong type is for the decoder"})"));
    EXPECT_FALSE(checkTunnelsBody("[]"));
    EXPECT_FALSE(checkTunnelsBody("\"text\""));
    EXPECT_FALSE(checkTunnelsBody(""));
}

TEST(PrintVPNCountryOptions, GreenHeaderThenNamesInOrder) {
    std::vector<Vpnserver> servers{server("Germany", "", "DE"), server("Netherlands"), server("Germany")};
    testing::internal::CaptureStdout();
    printVPNCountryOptions(servers);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[32m\nAvailable VPN countries:\033[0m\nGermany\nNetherlands\nGermany\n");
    testing::internal::CaptureStdout();
    // An empty list still prints the header.
    printVPNCountryOptions({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[32m\nAvailable VPN countries:\033[0m\n");
}

TEST(GetVPNServerFromCountryName, FirstExactMatch) {
    std::vector<Vpnserver> servers{server("Germany", "a:1"), server("United Kingdom", "b:1"),
                                   server("Germany", "c:1")};
    // Two entries share this name, and the earlier one, a:1, has to win over c:1.
    auto first = getVPNServerFromCountryName(servers, "Germany");
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value().Endpoint, "a:1");
    EXPECT_EQ(getVPNServerFromCountryName(servers, "United Kingdom").value().Endpoint, "b:1");
    // Letter case and surrounding spaces count, and an empty name matches nothing.
    for (const char* miss : {"germany", "Germany ", " Germany", "DE", ""}) {
        auto r = getVPNServerFromCountryName(servers, miss);
        ASSERT_FALSE(r) << miss;
        EXPECT_EQ(r.message(), "country not found");
    }
}

TEST(UapiConfigText, EndpointLineFollowsTheCommands) {
    EXPECT_EQ(uapiConfigText("private_key=aa\npublic_key=bb\n", "192.0.2.7:51820"),
              "private_key=aa\npublic_key=bb\nendpoint=192.0.2.7:51820\n");
    // A last line without its line feed would swallow the endpoint line.
    EXPECT_EQ(uapiConfigText("private_key=aa\npublic_key=bb", "192.0.2.7:51820"),
              "private_key=aa\npublic_key=bb\nendpoint=192.0.2.7:51820\n");
    // With no commands, no line feed is put in front: a blank line would end a UAPI request early.
    EXPECT_EQ(uapiConfigText("", "192.0.2.7:51820"), "endpoint=192.0.2.7:51820\n");
}

TEST(UapiConfigText, CarriesTheKeyInTextThatIsWiped) {
    // The private key's text may only live in memory wiped on release.
    using Text = decltype(uapiConfigText("", ""));
    // The inner parentheses keep the macro from splitting its argument at the template's comma.
    EXPECT_TRUE((std::is_same_v<Text::allocator_type, WipingAllocator<char>>));
}

}  // namespace
}  // namespace velmora::vpn
