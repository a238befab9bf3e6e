// HTTPS trusts exactly the roots that DNS over TLS trusts. libcurl has
// built-in defaults of its own (the system's bundle and directory); each
// case runs where a store of the test's, holding a root that must not be
// trusted, stands in for the system's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "api/requests.h"
#include "api_test_bed.h"
#include "tests/support/private_cert_store.h"

namespace velmora::api {
namespace {

using test::HttpsRoute;

class TrustRootsTest : public ApiTestBed {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (a private mount namespace)";
        ApiTestBed::SetUp();
        if (HasFatalFailure()) return;
        auto other = dns_->pki.issue("other-backend", {"backend.test"}, {}, /*byOtherCa=*/true);
        ASSERT_TRUE(other) << other.message();
        auto server = test::HttpsServer::start(serverOptions(other.value()));
        ASSERT_TRUE(server) << server.message();
        otherServer_.emplace(std::move(server.value()));
        for (test::HttpsServer* s : {&*https_, &*otherServer_})
            ASSERT_TRUE(s->setRoutes({HttpsRoute("GET", "/api/x/", 200, "reached")}));
        auto store = test::PrivateCertStore::create(dns_->pki);
        ASSERT_TRUE(store) << store.message();
        store_.emplace(std::move(store.value()));
    }

    // "reached", or "refused: " and the error, asked with `roots`.
    Result<std::string> reachedWith(const TrustRoots& roots, const test::HttpsServer& server) const {
        const std::string url = "https://backend.test:" + std::to_string(server.port()) + "/api/x/";
        ApiEnvironment e = env();
        e.roots = roots;
        return store_->run([&] {
            GetResult r = makeGetRequest(url, "tok", e);
            return r.err ? "refused: " + r.err->message() : std::string("reached");
        });
    }

    std::optional<test::HttpsServer> otherServer_;
    std::optional<test::PrivateCertStore> store_;
};

TEST_F(TrustRootsTest, NamedRootsAreTheOnlyOnesTrusted) {
    // The store is really the one libcurl falls back to: with no root
    // named, the other CA's server is reached.
    auto control = reachedWith(TrustRoots{}, *otherServer_);
    if (!control) GTEST_SKIP() << control.message();
    ASSERT_EQ(control.value(), "reached");

    struct Case {
        const char* name;
        TrustRoots roots;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE alone", TrustRoots{dns_->pki.caFile(), ""}},
        {"SSL_CERT_DIR alone", TrustRoots{"", store_->mainOnlyDir()}},
        {"both", TrustRoots{dns_->pki.caFile(), store_->mainOnlyDir()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reachedWith(c.roots, *https_).valueOr("child failed"), "reached");
        EXPECT_EQ(reachedWith(c.roots, *otherServer_).valueOr("child failed").rfind("refused: ", 0), 0u);
    }
    EXPECT_EQ(otherServer_->requests().size(), 1u) << "only the control request may reach the untrusted CA's server";
}

}  // namespace
}  // namespace velmora::api
