// Decoding the proxy catalogue: key matching, null and absent values, wrong
// types, and raw values kept as the answer's exact bytes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "proxy/catalogue.h"
#include "proxy/proxy_commands.h"
#include "proxy/runner.h"

namespace velmora::proxy {
namespace {

// The uneven blanks and line breaks inside routing, settings and outbounds matter: a test compares
// these values byte for byte, so reformatting this text breaks it. Both locations are called
// Germany and differ in flag, which lets the lookup test tell the first from the second.
const std::string kFull = R"([
  {"name": "Germany", "flag": "DE", "configs": [
    {"type": "v2ray", "client": "socks", "config": {
      "log": {"loglevel": "warning"},
      "routing": {"rules":   [ ],
                  "domainStrategy":"AsIs"},
      "inbounds": [
        {"listen": "127.0.0.1", "port": "1080", "protocol": "socks", "settings": {"udp" : true,"auth":"noauth"}},
        {"listen": "127.0.0.1", "port": "1081", "protocol": "http", "settings": null}
      ],
      "outbounds": [ {"protocol":"freedom"} ]
    }}
  ]},
  {"name": "Germany", "flag": "DE2", "configs": []}
])";

TEST(Catalogue, DecodesEveryFieldAndKeepsRawValuesByteForByte) {
    auto got = parseProxyList(kFull);
    ASSERT_TRUE(got) << got.message();
    const auto& list = got.value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "Germany");
    EXPECT_EQ(list[0].Flag, "DE");
    // This is the free function name(), not the field Name; it joins flag and name with one blank.
    EXPECT_EQ(name(list[0]), "DE Germany");
    ASSERT_EQ(list[0].Configs.size(), 1u);
    const ProxyConfig& pc = *list[0].Configs[0];
    EXPECT_EQ(pc.Type, "v2ray");
    EXPECT_EQ(pc.Client, "socks");
    EXPECT_EQ(pc.Config.Log.Loglevel, "warning");
    // The raw value runs from the opening brace to its partner, with the line feed and indentation
    // between them kept.
    EXPECT_EQ(pc.Config.Routing, "{\"rules\":   [ ],\n                  \"domainStrategy\":\"AsIs\"}");
    EXPECT_EQ(pc.Config.Outbounds, "[ {\"protocol\":\"freedom\"} ]");
    ASSERT_EQ(pc.Config.Inbounds.size(), 2u);
    EXPECT_EQ(pc.Config.Inbounds[0].Listen, "127.0.0.1");
    EXPECT_EQ(pc.Config.Inbounds[0].Port, "1080");
    EXPECT_EQ(pc.Config.Inbounds[0].Protocol, "socks");
    EXPECT_EQ(pc.Config.Inbounds[0].Settings, "{\"udp\" : true,\"auth\":\"noauth\"}");
    EXPECT_EQ(pc.Config.Inbounds[1].Settings, "null");  // a raw value keeps the text null
    EXPECT_TRUE(list[1].Configs.empty());
}

// One answer body with its expected outcome; servers is compared only when the body decodes.
struct Case {
    const char* what;
    const char* body;
    bool ok;
    size_t servers;
};

// GoogleTest finds this through the namespace of Case and uses it to show the parameter. Without
// it, the struct would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class CatalogueCases : public ::testing::TestWithParam<Case> {};

// An answer is decoded whole or refused whole: a port given as the number 1080, deep inside one
// location, fails the entire list instead of dropping that location.
TEST_P(CatalogueCases, AcceptsOrRefusesTheWholeAnswer) {
    const Case& c = GetParam();
    auto got = parseProxyList(c.body);
    ASSERT_EQ(got.isOk(), c.ok) << c.what << ": " << (got ? "decoded" : got.message());
    if (got) {
        EXPECT_EQ(got.value().size(), c.servers) << c.what;
    }
}

// A null body counts as an empty list, while an object body is refused. Typed fields insist on
// their JSON kind, but routing and outbounds are raw, so 1 and "x" pass there.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogueCases,
    ::testing::Values(Case{"empty list", "[]", true, 0}, Case{"null body", "null", true, 0},
                      Case{"null body with blanks", " null \n", true, 0},
                      Case{"object body", "{}", false, 0}, Case{"invalid JSON", "[{", false, 0},
                      Case{"port as a number", R"([{"configs":[{"config":{"inbounds":[{"port":1080}]}}]}])", false, 0},
                      Case{"name as an object", R"([{"name":{}}])", false, 0},
                      Case{"configs as a string", R"([{"configs":"x"}])", false, 0},
                      Case{"inbounds as an object", R"([{"configs":[{"config":{"inbounds":{}}}]}])", false, 0},
                      Case{"log as a string", R"([{"configs":[{"config":{"log":"x"}}]}])", false, 0},
                      Case{"location as a number", "[1]", false, 0},
                      Case{"raw values of any kind", R"([{"configs":[{"config":{"routing":1,"outbounds":"x"}}]}])",
                           true, 1},
                      Case{"unknown keys ignored", R"([{"name":"A","extra":[1,{}],"configs":null}])", true, 1}));

// NAME and name stand in the same object, and Name must take the value of the exactly spelled key.
// Keys without an exact twin, such as CONFIG, PORT and OutBounds, match at every depth whatever
// their letter case.
TEST(Catalogue, KeysMatchWithoutLetterCaseAndAnExactMatchWins) {
    auto got = parseProxyList(R"([{"NAME": "upper", "Flag": "F", "name": "exact",
        "Configs": [{"CONFIG": {"Inbounds": [{"PORT": "7", "Settings": {"a":1}}], "OutBounds": [ ]}}]}])");
    ASSERT_TRUE(got) << got.message();
    const ProxyServer& s = got.value()[0];
    EXPECT_EQ(s.Name, "exact");
    EXPECT_EQ(s.Flag, "F");
    ASSERT_EQ(s.Configs.size(), 1u);
    EXPECT_EQ(s.Configs[0]->Config.Inbounds.at(0).Port, "7");
    EXPECT_EQ(s.Configs[0]->Config.Inbounds.at(0).Settings, "{\"a\":1}");
    EXPECT_EQ(s.Configs[0]->Config.Outbounds, "[ ]");
}

// For typed fields null and absent look the same afterwards: both leave an empty text, and a null
// log leaves an empty Loglevel. Raw fields keep the two apart.
TEST(Catalogue, NullAndAbsentValuesAreEmpty) {
    auto got = parseProxyList(R"([{"name": null, "configs": [{"type": null, "config": {
        "log": null, "inbounds": [{"listen": null}], "routing": null}}]}])");
    ASSERT_TRUE(got) << got.message();
    const ProxyServer& s = got.value()[0];
    EXPECT_EQ(s.Name, "");
    EXPECT_EQ(s.Flag, "");
    const V2RayClientConfig& c = s.Configs.at(0)->Config;
    EXPECT_EQ(c.Log.Loglevel, "");
    EXPECT_EQ(c.Routing, "null");  // a raw value keeps the text null
    EXPECT_EQ(c.Outbounds, "");    // absent
    ASSERT_EQ(c.Inbounds.size(), 1u);
    EXPECT_EQ(c.Inbounds[0].Listen, "");
    EXPECT_EQ(c.Inbounds[0].Settings, "");
}

// Copying a ProxyServer copies the pointers in Configs, not the records behind them. The port 1999
// written through the copy therefore shows in the original, and code that must not alter the list
// needs records of its own.
TEST(Catalogue, CopiesOfALocationShareItsConfigurationRecords) {
    auto got = parseProxyList(kFull);
    ASSERT_TRUE(got);
    ProxyServer copy = got.value()[0];
    copy.Configs[0]->Config.Inbounds[0].Port = "1999";
    EXPECT_EQ(got.value()[0].Configs[0]->Config.Inbounds[0].Port, "1999");
}

TEST(Catalogue, LocationLookupIsExactAndTakesTheFirstMatch) {
    auto list = parseProxyList(kFull).value();
    auto found = getProxyServerFromCountryName(list, "Germany");
    ASSERT_TRUE(found);
    // DE and not DE2 shows that the earlier of the two entries was taken.
    EXPECT_EQ(found.value().Flag, "DE");
    // Near misses: other letter case, a trailing blank, an empty name and a mere prefix. Unlike
    // the JSON keys, location names are compared exactly.
    for (const char* miss : {"germany", "Germany ", "", "Ger"}) {
        auto r = getProxyServerFromCountryName(list, miss);
        ASSERT_FALSE(r) << miss;
        EXPECT_EQ(r.message(), "country not found");
    }
}

TEST(Catalogue, PrintsTheGreenHeaderAndOneNamePerLine) {
    auto list = parseProxyList(kFull).value();
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    printCountryOptions(list, out);
    std::fclose(out);
    // open_memstream makes buf and len valid on a flush or close, so they are read only after
    // fclose. The buffer belongs to the caller, hence the free once it is copied.
    std::string text(buf, len);
    std::free(buf);
    // Entries with the same name are not merged, flags are left out, and the colour is reset
    // before the first name.
    EXPECT_EQ(text, "\033[32m\nAvailable countries:\033[0m\nGermany\nGermany\n");
}

}  // namespace
}  // namespace velmora::proxy
