// Rendering configurations into engine text: the exact templates, the fixed
// log section, and escaping of the text fields the service sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proxy/render.h"

namespace velmora::proxy {
namespace {

// All four parameters are strings, so swapped arguments would still compile. The order is that of
// the record's fields.
V2RayInbound inbound(std::string listen, std::string port, std::string protocol, std::string settings) {
    return V2RayInbound{std::move(listen), std::move(port), std::move(protocol), std::move(settings)};
}

TEST(Render, OneInboundFollowsTheTemplateLineByLine) {
    V2RayClientConfig c;
    c.Log.Loglevel = "debug";  // never used
    c.Routing = "{\"rules\": []}";
    // The settings contain line breaks of their own. They are raw JSON and must appear in the
    // output exactly as given, without being indented again.
    c.Inbounds = {inbound("127.0.0.1", "1080", "socks", "{\n  \"auth\": \"noauth\"\n}")};
    c.Outbounds = "[{\"protocol\": \"freedom\"}]";
    // The comparison is byte for byte, tabs included. The port is rendered as a quoted string, not
    // as a number.
    const std::string expected =
        "{\n"
        "\t\t\"log\": {\"loglevel\": \"error\"},\n"
        "\t\t\"routing\": {\"rules\": []},\n"
        "\t\t\"inbounds\": [{\n"
        "\t\t\"listen\": \"127.0.0.1\",\n"
        "\t\t\"port\": \"1080\",\n"
        "\t\t\"protocol\": \"socks\",\n"
        "\t\t\"settings\": {\n  \"auth\": \"noauth\"\n}\n"
        "\t}],\n"
        "\t\t\"outbounds\": [{\"protocol\": \"freedom\"}]\n"
        "\t}";
    EXPECT_EQ(Dump(c), expected);
    EXPECT_EQ(ByteDump(c), expected);
    // parse() throws on invalid JSON here, so this also proves that the exact text above is a
    // valid document.
    auto doc = nlohmann::json::parse(Dump(c));
    EXPECT_EQ(doc["inbounds"].size(), 1u);
}

TEST(Render, TwoInboundsAreJoinedByACommaAndABlankInOrder) {
    V2RayClientConfig c;
    c.Routing = "{}";
    c.Outbounds = "[]";
    // The ports and protocols differ so that a swapped order would show. The second inbound passes
    // a literal null as its raw settings.
    c.Inbounds = {inbound("127.0.0.1", "1", "socks", "{}"), inbound("127.0.0.1", "2", "http", "null")};
    const std::string expected =
        "{\n\t\t\"log\": {\"loglevel\": \"error\"},\n\t\t\"routing\": {},\n"
        "\t\t\"inbounds\": [{\n\t\t\"listen\": \"127.0.0.1\",\n\t\t\"port\": \"1\",\n\t\t\"protocol\": \"socks\",\n"
        "\t\t\"settings\": {}\n\t}, {\n\t\t\"listen\": \"127.0.0.1\",\n\t\t\"port\": \"2\",\n"
        "\t\t\"protocol\": \"http\",\n\t\t\"settings\": null\n\t}],\n\t\t\"outbounds\": []\n\t}";
    EXPECT_EQ(Dump(c), expected);
    auto doc = nlohmann::json::parse(Dump(c));
    ASSERT_EQ(doc["inbounds"].size(), 2u);
    EXPECT_EQ(doc["inbounds"][1]["protocol"], "http");
}

// The rendered text is always JSON: an absent raw value becomes null.
TEST(Render, NoInboundsGiveAnEmptyArrayAndAbsentRawValuesRenderAsNull) {
    V2RayClientConfig c;
    EXPECT_EQ(Dump(c),
              "{\n\t\t\"log\": {\"loglevel\": \"error\"},\n\t\t\"routing\": null,\n\t\t\"inbounds\": [],\n"
              "\t\t\"outbounds\": null\n\t}");
    // The same rule is checked one level down, for the settings of a single inbound.
    c.Inbounds.push_back(V2RayInbound{"", "1080", "socks", ""});
    // Parsing without exceptions lets the assertion below print the rendered text when it is not
    // JSON.
    auto doc = nlohmann::json::parse(Dump(c), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << Dump(c);
    EXPECT_TRUE(doc["inbounds"][0]["settings"].is_null());
}

TEST(Render, LogSectionIsFixed) {
    // The level asked for is "debug", yet the rendered section says "error".
    EXPECT_EQ(Dump(V2RayLog{"debug"}), "{\"loglevel\": \"error\"}");
}

TEST(Render, EveryInboundListensOnTheLoopbackAndTheUserIsToldWhatTheServiceAsked) {
    struct Case {
        const char* what;
        std::vector<std::string> listens;
        std::string note;
    };
    const std::string tail = "; it listens on 127.0.0.1 only";
    const Case cases[] = {
        {"all on the loopback", {"127.0.0.1", "127.0.0.1"}, ""},
        {"absent addresses ask for nothing", {"", ""}, ""},
        {"the SOCKS5 entry on every address", {"0.0.0.0"}, "The service asked the proxy to listen on \"0.0.0.0\"" + tail},
        {"a second inbound on every address", {"127.0.0.1", "0.0.0.0", ""},
         "The service asked the proxy to listen on \"0.0.0.0\"" + tail},
        {"each address named once, in order", {"::", "0.0.0.0", "::"},
         "The service asked the proxy to listen on \"::\", \"0.0.0.0\"" + tail},
        {"control characters never reach the log", {"\x1b]0;x\x07\x1b[2K"},
         "The service asked the proxy to listen on \"\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xEF\xBF\xBD[2K\"" + tail},
    };
    for (const auto& c : cases) {
        V2RayClientConfig config;
        config.Routing = "{}";
        config.Outbounds = "[]";
        // The first inbound is the socks entry on port 1080, and later ones are http on 1081 and
        // up.
        for (size_t i = 0; i < c.listens.size(); ++i)
            config.Inbounds.push_back(inbound(c.listens[i], std::to_string(1080 + i), i == 0 ? "socks" : "http", "{}"));
        auto doc = nlohmann::json::parse(Dump(config));
        ASSERT_EQ(doc["inbounds"].size(), c.listens.size()) << c.what;
        for (const auto& in : doc["inbounds"]) EXPECT_EQ(in["listen"], "127.0.0.1") << c.what;
        EXPECT_EQ(config.Inbounds[0].Listen, c.listens[0]) << c.what << ": the record is untouched";
        EXPECT_EQ(listenOverrideNote(config), c.note) << c.what;
    }
}

TEST(Render, HostileTextFieldsStayInsideTheirStrings) {
    struct Field {
        const char* what;
        std::string text;
    };
    // Each text would change the document if it were pasted in unescaped. The first would add a
    // "tag" key to its inbound, and the last would close the inbound list and bring its own
    // "outbounds".
    const Field hostile[] = {
        {"quote and new key", "1080\", \"tag\": \"injected"},
        {"backslash", "a\\\"b"},
        {"control characters", std::string("a\nb\tc\x01", 6)},
        {"closing the inbound", "x\"}], \"outbounds\": [{\"protocol\": \"freedom\"}]}//"},
    };
    for (const auto& f : hostile) {
        V2RayClientConfig c;
        c.Routing = "{}";
        c.Outbounds = "[]";
        // The text goes into the port and protocol of both inbounds, but into the listen address
        // of the second only.
        c.Inbounds = {inbound("127.0.0.1", "1", "socks", "{}"), inbound(f.text, f.text, f.text, "{}")};
        c.Inbounds[0].Port = f.text;
        c.Inbounds[0].Protocol = f.text;
        auto doc = nlohmann::json::parse(Dump(c), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << f.what << "\n" << Dump(c);
        // The four keys are log, routing, inbounds and outbounds. A fifth would mean that some
        // text had left its string.
        ASSERT_EQ(doc.size(), 4u) << f.what;
        EXPECT_EQ(doc["outbounds"], nlohmann::json::array()) << f.what;
        // The listen address is not compared here, because a full configuration is rendered with
        // the loopback in its place.
        for (const auto& in : doc["inbounds"]) {
            EXPECT_EQ(in.size(), 4u) << f.what;
            EXPECT_EQ(in["port"], f.text) << f.what;
            EXPECT_EQ(in["protocol"], f.text) << f.what;
        }
        // An inbound rendered on its own keeps its listen address, so this is where the escaping
        // of that field is checked.
        auto one = nlohmann::json::parse("[" + Dump(inbound(f.text, "1", "socks", "{}")) + "]", nullptr, false);
        ASSERT_FALSE(one.is_discarded()) << f.what;
        EXPECT_EQ(one[0]["listen"], f.text) << f.what;
    }
}

TEST(Render, EscapingLeavesUtf8AndPlainTextAlone) {
    EXPECT_EQ(jsonEscape("Zoë 127.0.0.1"), "Zoë 127.0.0.1");
    EXPECT_EQ(jsonEscape("\"\\\b\f\n\r\t\x1f"), "\\\"\\\\\\b\\f\\n\\r\\t\\u001f");
}

}  // namespace
}  // namespace velmora::proxy
