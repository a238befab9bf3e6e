// Host lookups over DNS over TLS against the test bed's server.
#include "dns/stub_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/dot_server_fixture.h"

namespace velmora {
namespace {

using test::ClosedPort;
using test::DotFault;
using test::DotTestBed;
using test::Zone;

// Starts a fresh server for each test and loads one zone that they all use. Since the server is
// new, its query list holds just what the current test caused, which is what the checks on queries
// rely on.
class StubResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bed = DotTestBed::start();
        ASSERT_TRUE(bed) << bed.message();
        bed_.emplace(std::move(bed.value()));
        // The zone separates a name that exists without addresses (bare.test) from one that is not
        // there at all (missing.test), because the lookup must treat them differently. The two
        // faulty names also have an A record, so their errors come from the fault and not from
        // missing data.
        ASSERT_TRUE(bed_->server.setZone(Zone()
                                             .cname("api.test", "node.test")
                                             .a("node.test", "192.0.2.1")
                                             .a("node.test", "192.0.2.2")
                                             .aaaa("v6.test", "2001:db8::5")
                                             .empty("bare.test")
                                             .a("bad.test", "192.0.2.3")
                                             .fault("bad.test", DotFault::Malformed)
                                             .a("wrong-id.test", "192.0.2.4")
                                             .fault("wrong-id.test", DotFault::WrongId)));
    }
    std::vector<ServerAddress> servers() const { return {bed_->server.address()}; }
    // Sorted so that a test does not depend on whether the A or the AAAA query arrives first;
    // "api.test. A" sorts before "api.test. AAAA" because it is a prefix of it.
    std::vector<std::string> sortedQueries() const {
        auto q = bed_->server.queries();
        std::sort(q.begin(), q.end());
        return q;
    }

    std::optional<DotTestBed> bed_;
};

TEST_F(StubResolverTest, AsksAAndAaaaAndSkipsCnames) {
    auto r = lookupHost("api.test", servers(), bed_->roots());
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(sortedQueries(), (std::vector<std::string>{"api.test. A", "api.test. AAAA"}));
}

TEST_F(StubResolverTest, HostWithIpv6OnlyGivesItsAddressWithoutBrackets) {
    auto r = lookupHost("v6.test", servers(), bed_->roots());
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"2001:db8::5"}));
}

TEST_F(StubResolverTest, IpLiteralsAreNeverLookedUp) {
    for (const char* literal : {"192.0.2.9", "::1", "2001:db8::7"}) {
        auto r = lookupHost(literal, servers(), bed_->roots());
        ASSERT_TRUE(r) << r.message();
        EXPECT_EQ(r.value(), (std::vector<std::string>{literal}));
    }
    // The literals would come back unchanged from a wrong lookup too if the server knew them, so
    // the empty query list is the real proof that no question was sent.
    EXPECT_TRUE(bed_->server.queries().empty());
}

// An existing name without addresses is a success with an empty list, whereas a name that does not
// exist is an error. Callers therefore have to handle both outcomes.
TEST_F(StubResolverTest, NamesWithoutAddresses) {
    auto bare = lookupHost("bare.test", servers(), bed_->roots());
    ASSERT_TRUE(bare) << bare.message();
    EXPECT_TRUE(bare.value().empty());

    auto missing = lookupHost("missing.test", servers(), bed_->roots());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.message(), "lookup missing.test: no such host");
}

TEST_F(StubResolverTest, BadAnswersFailTheLookup) {
    for (const char* name : {"bad.test", "wrong-id.test"}) {
        auto r = lookupHost(name, servers(), bed_->roots());
        ASSERT_FALSE(r) << name;
        // Only the start of the message is fixed: the lookup's own part, then that of the failed
        // query with the server's address. The cause behind it differs between the two faults.
        EXPECT_EQ(r.message().rfind(std::string("lookup ") + name + ": dns query to " +
                                        bed_->server.address().text() + ": ", 0),
                  0u)
            << r.message();
    }
}

TEST_F(StubResolverTest, ServersThatCannotBeReachedAreSkipped) {
    auto closed = ClosedPort::open();
    ASSERT_TRUE(closed) << closed.message();
    auto wrongIpCert = bed_->pki.issue("wrong-ip", {}, {"127.0.0.2"});
    ASSERT_TRUE(wrongIpCert) << wrongIpCert.message();
    auto wrongIp = test::DotServer::start({wrongIpCert.value(), "127.0.0.1", 0, {}});
    ASSERT_TRUE(wrongIp) << wrongIp.message();

    // The order matters: the refused port and the server with the wrong certificate come first, so
    // the answer can only arrive if both failures are passed over.
    auto r = lookupHost("api.test", {closed.value().address(), wrongIp.value().address(), bed_->server.address()},
                        bed_->roots());
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_TRUE(wrongIp.value().queries().empty()) << "no query sent over an unverified connection";
}

TEST(StubResolverReach, AllServersRefusingGivesTheLastError) {
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto first = ClosedPort::open();
    auto last = ClosedPort::open();
    ASSERT_TRUE(first && last);
    auto r = lookupHost("api.test", {first.value().address(), last.value().address()}, pki.value().roots());
    ASSERT_FALSE(r);
    // The message names the second address, which shows that the list was tried to its end and
    // that the later error replaced the earlier one.
    EXPECT_EQ(r.message(), "lookup api.test: dns query to " + last.value().address().text() + ": connection refused");

    // With no servers there is no last error to report, so an empty list needs a message of its
    // own.
    auto none = lookupHost("api.test", {}, pki.value().roots());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.message(), "lookup api.test: no DNS servers configured");
}

}  // namespace
}  // namespace velmora
