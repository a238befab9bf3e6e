// GetTXTFromDomain and GetIPv4FromDomain against the test bed's
// DNS-over-TLS server, with certificates from a throwaway CA.
#include "dns/dot_query.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/dot_server_fixture.h"

namespace velmora {
namespace {

using test::DotFault;
using test::DotTestBed;
using test::Zone;

// Gives each test its own running server and CA. The bed sits in an optional because it can only
// be filled once the start has succeeded; when an ASSERT in SetUp fails, gtest does not run the
// test body, so the tests may use bed_ without checking it.
class DotQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bed = DotTestBed::start();
        ASSERT_TRUE(bed) << bed.message();
        bed_.emplace(std::move(bed.value()));
    }
    // The ASSERT leaves only this helper: after a failed setZone the test is marked failed, but
    // its body goes on.
    void setZone(const Zone& zone) { ASSERT_TRUE(bed_->server.setZone(zone)); }
    Result<std::string> txt(const std::string& name) {
        return GetTXTFromDomain(name, bed_->server.address(), bed_->roots());
    }
    Result<std::vector<std::string>> ipv4(const std::string& name) {
        return GetIPv4FromDomain(name, bed_->server.address(), bed_->roots());
    }
    // The beginning expected of an error from a query to this server. It includes the address
    // text, so it can only be built once the bed is running.
    std::string prefix() const { return "dns query to " + bed_->server.address().text() + ": "; }

    std::optional<DotTestBed> bed_;
};

// Several strings within one record are joined without a separator, while a second record of the
// same name is ignored. An empty text counts as success, so the caller cannot tell a missing name,
// a name without TXT and a server failure apart.
TEST_F(DotQueryTest, TxtTextIsTheFirstRecordsStringsJoined) {
    setZone(Zone()
                .txt("two-strings.test", {"back", "end.test:8443"})
                .txt("two-records.test", {"first"})
                .txt("two-records.test", {"second"})
                .a("no-txt.test", "192.0.2.1")
                .cname("alias.test", "two-records.test")
                .rcode("failing.test", "SERVFAIL"));
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"two-strings.test", "backend.test:8443"},
        {"two-records.test", "first"},
        {"no-txt.test", ""},        // the name exists without TXT
        {"missing.test", ""},       // NXDOMAIN: the response code is not examined
        {"failing.test", ""},       // nor is SERVFAIL
        {"alias.test", "first"},    // CNAME skipped, the target's TXT taken
    };
    for (const auto& c : cases) {
        auto r = txt(c.name);
        ASSERT_TRUE(r) << c.name << ": " << r.message();
        EXPECT_EQ(r.value(), c.text) << c.name;
    }
}

TEST_F(DotQueryTest, SameQuestionWithOrWithoutFinalDot) {
    setZone(Zone().txt("api.test", {"x"}));
    EXPECT_EQ(txt("api.test").valueOr("?"), "x");
    EXPECT_EQ(txt("api.test.").valueOr("?"), "x");
    // Both spellings reach the server as the absolute name. Two entries also show that the second
    // call sends a query of its own instead of reusing the first answer.
    EXPECT_EQ(bed_->server.queries(), (std::vector<std::string>{"api.test. TXT", "api.test. TXT"}));
}

TEST_F(DotQueryTest, Ipv4AddressesInAnswerOrderCnameSkipped) {
    setZone(Zone()
                .cname("vpn.test", "node.test")
                .a("node.test", "192.0.2.20")
                .a("node.test", "192.0.2.10")
                .a("node.test", "192.0.2.20")
                .aaaa("v6only.test", "2001:db8::1"));
    auto r = ipv4("vpn.test");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"192.0.2.20", "192.0.2.10", "192.0.2.20"}));

    // A name with only an IPv6 address and a name that does not exist both give a successful empty
    // list, so callers must check for emptiness as well as for errors.
    for (const char* name : {"v6only.test", "missing.test"}) {
        auto none = ipv4(name);
        ASSERT_TRUE(none) << name << ": " << none.message();
        EXPECT_TRUE(none.value().empty()) << name;
    }
    EXPECT_EQ(bed_->server.queries().front(), "vpn.test. A");
}

// The faults are tied to a name, so they hit the A query as well as the TXT one. That matters for
// the ipv4 check: without a fault, a name lacking A records would give an empty list and no error.
TEST_F(DotQueryTest, BadAnswersAreClearErrors) {
    setZone(Zone()
                .txt("wrong-id.test", {"x"})
                .fault("wrong-id.test", DotFault::WrongId)
                .txt("truncated.test", {"x"})
                .fault("truncated.test", DotFault::Truncated)
                .txt("malformed.test", {"x"})
                .fault("malformed.test", DotFault::Malformed)
                .txt("closed.test", {"x"})
                .fault("closed.test", DotFault::Close));
    struct Case {
        const char* name;
        const char* cause;
    } cases[] = {
        {"wrong-id.test", "does not match query ID"},
        {"truncated.test", "connection closed by the server"},
        {"malformed.test", "malformed answer: "},
        {"closed.test", "connection closed by the server"},
    };
    for (const auto& c : cases) {
        auto r = txt(c.name);
        // The message after the ASSERT is evaluated only when the check fails, that is when r does
        // hold a value, so reading r.value() here is valid.
        ASSERT_FALSE(r) << c.name << " gave \"" << r.value() << "\"";
        // rfind with position 0 can match only at the very start, so this requires the message to
        // begin with the prefix; the cause may then stand anywhere after it.
        EXPECT_EQ(r.message().rfind(prefix(), 0), 0u) << r.message();
        EXPECT_NE(r.message().find(c.cause), std::string::npos) << c.name << ": " << r.message();
        auto a = ipv4(c.name);
        EXPECT_FALSE(a) << c.name;
    }
}

// Unlike the faults above, this one must not disturb the result: both the TXT and the A lookup
// still return exactly the record from the zone.
TEST_F(DotQueryTest, AnswerFillingTheWholeFrameIsRead) {
    setZone(Zone().txt("big.test", {"real"}).a("big.test", "192.0.2.5").fault("big.test", DotFault::Oversized));
    auto r = txt("big.test");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), "real");
    auto a = ipv4("big.test");
    ASSERT_TRUE(a) << a.message();
    EXPECT_EQ(a.value(), (std::vector<std::string>{"192.0.2.5"}));
}

TEST_F(DotQueryTest, SilentResolverTimesOut) {
    // A fault set without a name is not tied to one record, so the zone needs no entry for
    // api.test. The test runs for as long as the client is willing to wait.
    setZone(Zone().fault(DotFault::Silence));
    auto r = txt("api.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), prefix() + "timed out waiting for the answer");
}

TEST_F(DotQueryTest, TrustedRootsFromADirectory) {
    setZone(Zone().txt("api.test", {"x"}));
    // The roots come from a directory inside the test CA's own one, in place of the roots() value
    // that the other tests pass.
    auto r = GetTXTFromDomain("api.test", bed_->server.address(), TrustRoots{"", bed_->pki.dir() + "/capath"});
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), "x");
}

TEST(DotQueryReach, UnreachableResolver) {
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto closed = test::ClosedPort::open();
    ASSERT_TRUE(closed) << closed.message();
    auto r = GetTXTFromDomain("api.test", closed.value().address(), pki.value().roots());
    ASSERT_FALSE(r);
    // The whole message is compared: a refused connection ends before any handshake, so no TLS
    // part may appear between the address and the cause.
    EXPECT_EQ(r.message(), "dns query to " + closed.value().address().text() + ": connection refused");
    EXPECT_FALSE(GetIPv4FromDomain("api.test", closed.value().address(), pki.value().roots()));
}

TEST(DotQueryReach, ResolverCertificateMustBeTrustedAndValidForTheIpDialled) {
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    struct Case {
        const char* name;
        std::vector<std::string> ips;
        bool otherCa;
        const char* cause;
    } cases[] = {
        {"wrong-ip", {"127.0.0.2"}, false, "IP address mismatch"},
        {"name-only", {}, false, "IP address mismatch"},
        {"untrusted", {"127.0.0.1"}, true, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        auto cert = pki.value().issue(c.name, {"dot.test"}, c.ips, c.otherCa);
        ASSERT_TRUE(cert) << cert.message();
        // Port 0 lets the system choose a free port, so the address to dial has to be taken from
        // the server after it has started.
        auto server = test::DotServer::start({cert.value(), "127.0.0.1", 0, {}});
        ASSERT_TRUE(server) << server.message();
        ASSERT_TRUE(server.value().setZone(Zone().txt("api.test", {"x"})));
        auto r = GetTXTFromDomain("api.test", server.value().address(), pki.value().roots());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.message(), "dns query to " + server.value().address().text() +
                                   ": tls handshake: certificate not accepted: " + c.cause)
            << c.name;
    }
}

TEST(DotQueryReach, ResolverOnIpv6) {
    // Opening a port on ::1 serves as the probe for IPv6 support; where that fails the test is
    // skipped, not failed.
    if (!test::ClosedPort::open("::1")) GTEST_SKIP() << "no IPv6 loopback here";
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto cert = pki.value().issue("v6", {}, {"::1"});
    ASSERT_TRUE(cert) << cert.message();
    auto server = test::DotServer::start({cert.value(), "::1", 0, {}});
    ASSERT_TRUE(server) << server.message();
    ASSERT_TRUE(server.value().setZone(Zone().txt("api.test", {"over", "v6"})));
    auto r = GetTXTFromDomain("api.test", server.value().address(), pki.value().roots());
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), "overv6");
}

// The one test reading the process settings: each test runs in its own
// process under CTest, so the variables are read here first.
TEST_F(DotQueryTest, OverloadsWithoutResolverUseTheSettings) {
    setZone(Zone().txt("api.test", {"from", "settings"}).a("node.test", "192.0.2.1"));
    const std::string address = bed_->server.address().text();
    // The final 1 overwrites a value already present in the environment, so settings of the
    // calling shell cannot leak in. Both resolver variables point at the same server, and the CA
    // file has to be set too, or the handshake would end at an unknown issuer.
    setenv("VELMORA_TXT_RESOLVER", address.c_str(), 1);
    setenv("VELMORA_A_RESOLVER", address.c_str(), 1);
    setenv("SSL_CERT_FILE", bed_->pki.caFile().c_str(), 1);
    auto r = GetTXTFromDomain("api.test");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), "fromsettings");
    auto a = GetIPv4FromDomain("node.test");
    ASSERT_TRUE(a) << a.message();
    EXPECT_EQ(a.value(), (std::vector<std::string>{"192.0.2.1"}));
}

}  // namespace
}  // namespace velmora
