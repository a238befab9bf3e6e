// The DNS-over-TLS test server inside a network namespace of its own, as
// the test bed runs it where routes matter; the client reaches it from a
// thread that joined the namespace.
#include <gtest/gtest.h>

#include <optional>

#include "dns/dot_query.h"
#include "tests/support/dot_server_fixture.h"
#include "tests/support/netns.h"

namespace velmora {
namespace {

TEST(DotServerInNamespace, AnswersInsideItsNamespaceOnly) {
    if (!test::requireNetAdmin()) return;
    test::Netns ns("velmora-dns-");
    ASSERT_EQ(ns.failure(), "");
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto cert = pki.value().issue("dot", {}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.message();
    auto server = test::DotServer::start({cert.value(), "127.0.0.1", 0, ns.exec({})});
    ASSERT_TRUE(server) << server.message();
    ASSERT_TRUE(server.value().setZone(test::Zone().txt("api.test", {"in-namespace"})));

    std::optional<Result<std::string>> inside;
    const Status joined = ns.onThread(
        [&] { inside.emplace(GetTXTFromDomain("api.test", server.value().address(), pki.value().roots())); });
    ASSERT_TRUE(joined) << joined.message();
    ASSERT_TRUE(*inside) << inside->message();
    EXPECT_EQ(inside->value(), "in-namespace");

    // The same address from the host's namespace reaches nothing of it.
    auto outside = GetTXTFromDomain("api.test", server.value().address(), pki.value().roots());
    EXPECT_FALSE(outside);
}

}  // namespace
}  // namespace velmora
