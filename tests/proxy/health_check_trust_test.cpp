// The health check's client trusts exactly the roots DNS over TLS trusts
// when its echo page is https: an echo page whose certificate chains to a
// root found only in the system's store (here a store of the test's,
// mounted in a child process) fails the check once a private CA is named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/engine_instance.h"
#include "engine/engine_library.h"
#include "loopback_probe.h"
#include "proxy/health_check.h"
#include "tests/support/https_server_fixture.h"
#include "tests/support/private_cert_store.h"

namespace velmora::proxy {
namespace {

const std::string kLibrary = std::string(VELMORA_BIN_DIR) + "/libvelmora_engine_go.so";

// Started in the child only: the Go runtime must not be in the process
// that forks.
std::string fetchThroughEngine(const std::string& url, const TrustRoots& roots) {
    auto lib = engine::EngineLibrary::loadFrom({kLibrary});
    if (!lib) return "engine: " + lib.message();
    const int socks = test::ephemeralPort();
    auto config = engine::EngineConfig::load(
        *lib.value(), R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": ")" +
                          std::to_string(socks) +
                          R"(", "protocol": "socks", "settings": {"auth": "noauth"}}], "outbounds": [{"protocol": "freedom"}]})");
    if (!config) return "engine: " + config.message();
    auto instance = engine::EngineInstance::create(config.value());
    if (!instance) return "engine: " + instance.message();
    if (Status st = instance.value().start(); !st) return "engine: " + st.message();
    auto got = GetUrlThroughSocks5Proxy(url, "127.0.0.1:" + std::to_string(socks), -1, roots);
    return got ? std::string("reached") : "refused: " + got.message();
}

TEST(HealthCheckTrust, AnHttpsEchoPageIsCheckedAgainstTheNamedRootsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a private mount namespace)";
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto store = test::PrivateCertStore::create(pki.value());
    ASSERT_TRUE(store) << store.message();
    auto mainCert = pki.value().issue("echo-main", {}, {"127.0.0.1"});
    auto otherCert = pki.value().issue("echo-other", {}, {"127.0.0.1"}, /*byOtherCa=*/true);
    ASSERT_TRUE(mainCert) << mainCert.message();
    ASSERT_TRUE(otherCert) << otherCert.message();
    auto startEcho = [](const test::ServerCert& cert) {
        test::HttpsServer::Options o;
        o.cert = cert;
        auto s = test::HttpsServer::start(o);
        if (s) (void)s.value().setRoutes({test::HttpsRoute("GET", "/", 200, "203.0.113.9")});
        return s;
    };
    auto mainEcho = startEcho(mainCert.value());
    auto otherEcho = startEcho(otherCert.value());
    ASSERT_TRUE(mainEcho) << mainEcho.message();
    ASSERT_TRUE(otherEcho) << otherEcho.message();
    const std::string mainUrl = "https://127.0.0.1:" + std::to_string(mainEcho.value().port()) + "/";
    const std::string otherUrl = "https://127.0.0.1:" + std::to_string(otherEcho.value().port()) + "/";
    auto check = [&](const std::string& url, const TrustRoots& roots) {
        return store.value().run([&] { return fetchThroughEngine(url, roots); });
    };

    // With no root named the system's store counts, and it holds the other CA.
    auto control = check(otherUrl, TrustRoots{});
    if (!control) GTEST_SKIP() << control.message();
    ASSERT_EQ(control.value(), "reached");

    const TrustRoots named[] = {TrustRoots{pki.value().caFile(), ""}, TrustRoots{"", store.value().mainOnlyDir()}};
    for (const TrustRoots& roots : named) {
        SCOPED_TRACE(roots.caFile.empty() ? "SSL_CERT_DIR alone" : "SSL_CERT_FILE alone");
        EXPECT_EQ(check(mainUrl, roots).valueOr("child failed"), "reached");
        EXPECT_EQ(check(otherUrl, roots).valueOr("child failed").rfind("refused: ", 0), 0u);
    }
}

}  // namespace
}  // namespace velmora::proxy
