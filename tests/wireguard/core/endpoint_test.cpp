/*
 * Checks that endpoint text parses to a socket address and prints back, that malformed text yields
 * no value, and what equality covers. Valid strings go through parse, text and parse again, so
 * each direction checks the other.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include "wireguard/core/core.h"

namespace velmora::wg {
namespace {

TEST(Endpoint, ParsesAndPrintsBothFamilies) {
    // Scope 4000000: an index no interface has, printed as a number.
    for (std::string_view text : {"1.2.3.4:51820", "[::1]:51820", "[fe80::1%4000000]:1", "0.0.0.0:0"}) {
        auto e = Endpoint::parse(text);
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e->text(), text);
        EXPECT_TRUE(*e == *Endpoint::parse(text));
    }
    EXPECT_FALSE(*Endpoint::parse("1.2.3.4:1") == *Endpoint::parse("1.2.3.4:2"));
}

TEST(Endpoint, LinkLocalScopeByInterfaceNameOrIndex) {
    // The loopback interface is "lo" in every network namespace.
    const unsigned lo = if_nametoindex("lo");
    // if_nametoindex returns 0 on failure, and the scope comparisons below need a real index.
    ASSERT_NE(lo, 0u);
    struct Case {
        std::string text;
        std::string printed;
    } cases[] = {
        {"[fe80::1%lo]:51820", "[fe80::1%lo]:51820"},
        {"[fe80::1%" + std::to_string(lo) + "]:51820", "[fe80::1%lo]:51820"},
    };
    // Name and index must reach the same scope and print as the name: if lo has index 1, "%1"
    // comes back as "%lo".
    for (const auto& c : cases) {
        auto e = Endpoint::parse(c.text);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&e->addr)->sin6_scope_id, lo) << c.text;
        EXPECT_EQ(e->text(), c.printed);
        EXPECT_TRUE(*Endpoint::parse(e->text()) == *e) << c.text;
    }
}

TEST(Endpoint, LocalAddressTellsEndpointsApart) {
    auto a = *Endpoint::parse("1.2.3.4:51820");
    auto b = a;
    b.local.family = AF_INET;
    b.local.bytes = {10, 0, 0, 2};
    // Equality includes the local address but the printed text does not, so equal text does not
    // prove equal endpoints.
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.text(), b.text());
    a.local = b.local;
    EXPECT_TRUE(a == b);
}

TEST(Endpoint, RejectsMalformed) {
    for (std::string_view text : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "host:1", "[::1]", "[::1:5",
                                  "::1:5", "1.2.3.4:-1", "[::1]:x", "1.2.3.4:12a", "[fe80::1%]:1",
                                  "[fe80::1%nosuchif0]:1", "[fe80::1%a-name-longer-than-an-interface-name]:1",
                                  "1.2.3.4%lo:1"}) {
        EXPECT_FALSE(Endpoint::parse(text)) << text;
    }
}

}  // namespace
}  // namespace velmora::wg
