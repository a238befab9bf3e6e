// Authenticated GET and DELETE through the real HTTPS client: status rules,
// broken and oversized bodies, certificate checks, DoT-only resolution.
#include "api/requests.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/device_info.h"
#include "api/http_client.h"
#include "api_test_bed.h"

namespace velmora::api {
namespace {

using test::HttpsRoute;

// A token that must never show up in an error text.
const std::string kToken = "tok-5ecret-42";

// Adds URLs on the main server and the check that error texts do not reveal the token. Tests that
// start a server of their own build the URL from that server's port instead.
class RequestsTest : public ApiTestBed {
protected:
    std::string url(const std::string& path) const { return baseUrl() + path; }
    // Passes when there is no error, so callers assert first that there is one.
    static void expectNoToken(const std::optional<Error>& err) {
        if (err) {
            EXPECT_EQ(err->message().find(kToken), std::string::npos) << err->message();
        }
    }
};

TEST_F(RequestsTest, GetStatusRules) {
    struct Case {
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {200, R"({"a":1})", true}, {200, "", true}, {201, "created", false},
        {204, "", false},          {401, "denied", false}, {404, "gone", false}, {302, "moved", false},
    };
    for (const auto& c : cases) {
        // Each answer carries a Location header. If the client followed redirects, the 302 case
        // would not come back with its own status and body.
        setRoutes({HttpsRoute("GET", "/api/x/", c.status, c.body).header("Location", "https://backend.test/elsewhere")});
        GetResult r = makeGetRequest(url("/api/x/"), kToken, env());
        EXPECT_EQ(r.status, c.status);
        // A wrong status does not discard the answer: status and body are handed back together
        // with the error.
        EXPECT_EQ(r.body, c.body) << c.status;
        EXPECT_EQ(!r.err.has_value(), c.ok) << c.status;
        if (!c.ok) {
            ASSERT_TRUE(r.err);
            EXPECT_EQ(r.err->message(), "Response not 200");
        }
    }
    auto seen = https_->requests();
    ASSERT_FALSE(seen.empty());
    // The list covers all cases; the last entry belongs to the 302 case.
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().header("Authorization"), "Token " + kToken);
    EXPECT_FALSE(seen.back().header("Content-Type"));
}

TEST_F(RequestsTest, DeleteStatusRules) {
    // The rule is the reverse of GET: 204 is the one success and 200 is an error.
    for (int status : {204, 200, 404, 500}) {
        setRoutes({HttpsRoute("DELETE", "/api/y/", status, "b")});
        DeleteResult r = makeDeleteRequest(url("/api/y/"), kToken, env());
        EXPECT_EQ(r.status, status);
        if (status == 204) {
            EXPECT_FALSE(r.err);
        } else {
            ASSERT_TRUE(r.err) << status;
            EXPECT_EQ(r.err->message(), "Response not 204");
        }
    }
}

TEST_F(RequestsTest, DeleteDeviceUsesTheDiscoveredBackend) {
    setRoutes({HttpsRoute("DELETE", "/api/delete_device/", 204)});
    // No URL is passed: deleteDevice works out the backend from the environment.
    EXPECT_TRUE(deleteDevice(kToken, env()));
    setRoutes({HttpsRoute("DELETE", "/api/delete_device/", 404)});
    Status gone = deleteDevice(kToken, env());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.message(), "Response not 204");
    auto seen = https_->requests();
    // Requests stay recorded when the routes are replaced, so two entries mean one per call, and
    // that the 404 was not tried again.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].path, "/api/delete_device/");
    EXPECT_EQ(seen[0].header("Authorization"), "Token " + kToken);
}

TEST_F(RequestsTest, BodyCutMidReadGivesTheBytesSoFarAndAnError) {
    setRoutes({HttpsRoute("GET", "/api/cut/", 200, "0123456789abcdefghij").cut(10),
               HttpsRoute("DELETE", "/api/cut/", 200, "0123456789").cut(4)});
    GetResult r = makeGetRequest(url("/api/cut/"), kToken, env());
    ASSERT_TRUE(r.err);
    // The server did send 200, but a transfer that breaks reports status 0, so the status cannot
    // be mistaken for a complete answer. The bytes that arrived stay in the body.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "0123456789");
    expectNoToken(r.err);
    DeleteResult d = makeDeleteRequest(url("/api/cut/"), kToken, env());
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.status, 0);
}

TEST_F(RequestsTest, BodyBeyondTheBoundIsAClearError) {
    ApiEnvironment e = env();
    const size_t bound = e.limits.maxBodyBytes;
    // The two sizes sit on either side of the limit: bound + 1 is the smallest body refused and
    // bound the largest accepted.
    setRoutes({HttpsRoute("GET", "/api/huge/", 200).huge(bound + 1),
               HttpsRoute("GET", "/api/fits/", 200).huge(bound)});
    GetResult r = makeGetRequest(url("/api/huge/"), kToken, e);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->message().find("larger than " + std::to_string(bound) + " bytes"), std::string::npos)
        << r.err->message();
    EXPECT_EQ(r.status, 0);
    // Part of the body may have been kept, but never more than the bound.
    EXPECT_LE(r.body.size(), bound);
    GetResult fits = makeGetRequest(url("/api/fits/"), kToken, e);
    // The text after << is evaluated only when the expectation fails, so err is dereferenced only
    // when it is set.
    EXPECT_FALSE(fits.err) << fits.err->message();
    EXPECT_EQ(fits.body.size(), bound);
}

TEST_F(RequestsTest, SilentServerHitsTheRequestLimit) {
    ApiEnvironment e = env();
    // Shortened so that the request limit runs out well before the delayed answer comes.
    e.limits.request = std::chrono::milliseconds(500);
    setRoutes({HttpsRoute("GET", "/api/slow/", 200, "late").delay(5000)});
    GetResult r = makeGetRequest(url("/api/slow/"), kToken, e);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.status, 0);
    expectNoToken(r.err);
}

TEST_F(RequestsTest, CertificateFromAnotherCaOrForAnotherNameIsRefused) {
    // Each certificate is wrong in just one respect: this one has the right name but another
    // issuer, the next has the right issuer but another name. Dropping either check would let one
    // of them through.
    auto otherCa = dns_->pki.issue("signed-by-other-ca", {"backend.test"}, {}, /*byOtherCa=*/true);
    auto otherName = dns_->pki.issue("other-name", {"elsewhere.test"}, {});
    ASSERT_TRUE(otherCa) << otherCa.message();
    ASSERT_TRUE(otherName) << otherName.message();
    for (const auto& cert : {otherCa.value(), otherName.value()}) {
        // Each certificate gets a server of its own on its own port, so the URL is built from that
        // port and not from url().
        auto server = test::HttpsServer::start(serverOptions(cert));
        ASSERT_TRUE(server) << server.message();
        ASSERT_TRUE(server.value().setRoutes({HttpsRoute("GET", "/api/x/", 200, "secret")}));
        GetResult r = makeGetRequest("https://backend.test:" + std::to_string(server.value().port()) + "/api/x/",
                                     kToken, env());
        ASSERT_TRUE(r.err) << cert.certFile;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.status, 0);
        expectNoToken(r.err);
        // The refusal has to come during the TLS handshake. A check made after the request was
        // written would be too late, since the Authorization header would have left already.
        EXPECT_TRUE(server.value().requests().empty()) << "the token reached an untrusted server";
    }
}

TEST_F(RequestsTest, AaaaOnlyHostIsDialledOverIpv6) {
    // The server listens on ::1 and the zone gives the name only an AAAA record, so a client that
    // asked for A records alone would find no address.
    auto v6 = test::HttpsServer::start(serverOptions(cert_, "::1"));
    ASSERT_TRUE(v6) << v6.message();
    ASSERT_TRUE(v6.value().setRoutes({HttpsRoute("GET", "/api/v6/", 200, "over v6")}));
    setZone(defaultZone().aaaa("v6only.test", "::1"));
    GetResult r = makeGetRequest("https://v6only.test:" + std::to_string(v6.value().port()) + "/api/v6/", kToken,
                                 env());
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.body, "over v6");
}

TEST_F(RequestsTest, HostWithoutAddressOrUnresolvable) {
    // The name exists in the zone but has no address, which must give an error naming the host and
    // not an attempt to connect.
    setZone(defaultZone().empty("noaddr.test"));
    GetResult r = makeGetRequest("https://noaddr.test:" + port() + "/api/x/", kToken, env());
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->message().find("no addresses found for host noaddr.test"), std::string::npos)
        << r.err->message();

    ApiEnvironment e = env();
    auto closed = test::ClosedPort::open();
    ASSERT_TRUE(closed);
    // The closed port replaces the whole list of DNS servers. The HTTPS server is still running,
    // so its empty request list shows that nothing was sent once resolution had failed.
    e.dnsServers = {closed.value().address()};
    r = makeGetRequest(url("/api/x/"), kToken, e);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(https_->requests().empty());
}

TEST_F(RequestsTest, UnusableRequestsFailBeforeSending) {
    struct Case {
        std::string url;
        std::string token;
    } cases[] = {
        {"not a url", kToken},
        {"http://backend.test:" + port() + "/api/x/", kToken},  // https only
        {url("/api/x/"), "tok\r\nX-Injected: 1"},
    };
    // The second URL has the right host and port and fails only for its scheme. The last token
    // contains a line break that would start a header of its own, so it must be refused and not
    // sent.
    for (const auto& c : cases) {
        GetResult r = makeGetRequest(c.url, c.token, env());
        ASSERT_TRUE(r.err) << c.url;
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(https_->requests().empty());
}

TEST_F(RequestsTest, ProxyFromTheEnvironmentIsIgnored) {
    auto closed = test::ClosedPort::open();
    ASSERT_TRUE(closed);
    // Nothing listens on this port, so a client that used the proxy would fail instead of reaching
    // the server.
    const std::string proxy = "http://" + closed.value().address().text();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(name, proxy.c_str(), 1);
    setRoutes({HttpsRoute("GET", "/api/x/", 200, "direct")});
    GetResult r = makeGetRequest(url("/api/x/"), kToken, env());
    // Cleared before the assertion, because a failing ASSERT returns at once and would leave the
    // variables set for later tests in the same process.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.body, "direct");
}

TEST_F(RequestsTest, DeviceInfoThroughTheApi) {
    setRoutes({HttpsRoute("GET", "/api/get_device_info/", 200,
                          R"({"customer":{"id":7,"first_name":"Ann"},"pin":"12","device_info":{"regdev":"r"}})")});
    auto info = getDeviceInfo(kToken, env());
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info.value().Customer.Id, 7.0f);
    EXPECT_EQ(info.value().Customer.FirstName, "Ann");
    EXPECT_EQ(info.value().pin, "12");
    EXPECT_EQ(info.value().deviceInfo.Regdev, "r");

    for (int status : {401, 404}) {
        // The body would decode well, so the failure comes from the status, whose error is passed
        // on unchanged.
        setRoutes({HttpsRoute("GET", "/api/get_device_info/", status, R"({"pin":"x"})")});
        auto failed = getDeviceInfo(kToken, env());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.message(), "Response not 200");
    }
    // For makeGetRequest an empty body with 200 is a success, but it is no JSON document, so the
    // decoding step has to fail.
    setRoutes({HttpsRoute("GET", "/api/get_device_info/", 200, "")});
    EXPECT_FALSE(getDeviceInfo(kToken, env()));
}

}  // namespace
}  // namespace velmora::api
