// Backend discovery: the base URL from a fresh TXT query, the fallback host
// on an error or an unusable text.
#include "api/backend.h"

#include <gtest/gtest.h>

#include "api_test_bed.h"

namespace velmora::api {
namespace {

TEST(IsHostWithOptionalPort, AcceptsOnlyHostNamesAndPorts) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"backend.velmora.net", true}, {"backend.test:8443", true}, {"a", true}, {"10.0.0.1:443", true},
        {"x-y.z9", true},              {"", false},                 {":443", false}, {"host:", false},
        {"host:0", false},             {"host:65536", false},       {"host:8a", false}, {"-a.test", false},
        {"a-.test", false},            {"a..test", false},          {"a.test.", false}, {"a test", false},
        {"a.test/path", false},        {"user@a.test", false},      {"a.test?x", false}, {"[::1]:443", false},
        {"a.test\r\nX: y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHostWithOptionalPort(c.text), c.ok) << c.text;
    // A DNS label holds at most 63 bytes. This one has 64, while the whole name, at 69, is far
    // below the limit for names, so the label length alone decides.
    EXPECT_FALSE(isHostWithOptionalPort(std::string(64, 'a') + ".test"));
}

TEST(ApiUrl, FillsTheLeadingPlaceholder) {
    EXPECT_EQ(apiUrl("%s/api/get_device_info/", "https://b.test"), "https://b.test/api/get_device_info/");
}

using BackendTest = ApiTestBed;

TEST_F(BackendTest, BaseUrlCarriesTheTxtTextJoined) {
    // One TXT record can hold several strings. They are joined with nothing between them, so
    // "backend" and ".test:8443" would read as "backend.test:8443".
    setZone(defaultZone().txt("joined.test", {"backend", ".test:" + port()}));
    ApiEnvironment e = env();
    EXPECT_EQ(backend(e), "https://backend.test:" + port());
    e.primaryApiHost = "joined.test";
    EXPECT_EQ(backend(e), "https://backend.test:" + port());
}

TEST_F(BackendTest, EveryCallAsksAgain) {
    EXPECT_EQ(backend(env()), baseUrl());
    // The new zone has no address record for moved.test, and the text has no port. The expected
    // URL therefore comes from the text alone, and an answer kept from the first call would still
    // show the old host.
    setZone(test::Zone().txt("primary.test", {"moved.test"}));
    EXPECT_EQ(backend(env()), "https://moved.test");
}

TEST_F(BackendTest, FallbackOnErrorOrUnusableText) {
    const std::string fallback = "https://fallback.test:" + port();
    struct Case {
        const char* name;
        // The first two cases differ in DNS terms: the name exists without TXT data, or does not
        // exist at all. The last two carry a usable text, so only the broken answer can cause the
        // fallback.
        test::Zone zone;
    } cases[] = {
        {"no TXT record", test::Zone().a("primary.test", "192.0.2.1")},
        {"name does not exist", test::Zone()},
        {"empty text", test::Zone().txt("primary.test", {""})},
        {"a path in the text", test::Zone().txt("primary.test", {"evil.test/steal?x="})},
        {"user info in the text", test::Zone().txt("primary.test", {"user@evil.test"})},
        {"white space in the text", test::Zone().txt("primary.test", {"backend.test "})},
        {"bad port", test::Zone().txt("primary.test", {"backend.test:99999"})},
        {"wrong answer id", test::Zone().txt("primary.test", {"backend.test"}).fault(test::DotFault::WrongId)},
        {"malformed answer", test::Zone().txt("primary.test", {"backend.test"}).fault(test::DotFault::Malformed)},
    };
    for (const auto& c : cases) {
        setZone(c.zone);
        EXPECT_EQ(backend(env()), fallback) << c.name;
    }
}

TEST_F(BackendTest, FallbackWhenTheResolverIsUnreachableOrUntrusted) {
    auto closed = test::ClosedPort::open();
    ASSERT_TRUE(closed) << closed.message();
    ApiEnvironment e = env();
    e.txtResolver = closed.value().address();
    EXPECT_EQ(backend(e), "https://fallback.test:" + port());

    // The resolver's certificate is not trusted: another CA's roots.
    e = env();
    // The environment was just rebuilt, so the running resolver is back and the roots are the sole
    // difference. Its zone still holds a usable TXT record, so a client that skipped the
    // certificate check would return backend.test here.
    e.roots = TrustRoots{dns_->pki.otherCaFile(), ""};
    EXPECT_EQ(backend(e), "https://fallback.test:" + port());
}

}  // namespace
}  // namespace velmora::api
