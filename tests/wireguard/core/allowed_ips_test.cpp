/*
 * Checks the parsing of IP prefixes and the table that maps an address to the peer with the
 * longest matching prefix. One table holds IPv4 and IPv6 side by side, and a lookup address is raw
 * bytes whose length, 4 or 16, gives the family. Each table test fills its own table through
 * insert() and compares the peers that lookup() returns.
 */
#include "wireguard/core/allowed_ips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace velmora::wg {
namespace {

// Made-up addresses that are only compared. Nothing may dereference them, so the table has to
// treat a peer as an opaque value.
Peer* const kA = reinterpret_cast<Peer*>(0x10);
Peer* const kB = reinterpret_cast<Peer*>(0x20);
Peer* const kC = reinterpret_cast<Peer*>(0x30);

std::vector<uint8_t> addr(const char* text) {
    // A colon marks IPv6. The text must be a valid address, as the result of inet_pton is not
    // examined.
    std::vector<uint8_t> out(std::string_view(text).find(':') == std::string_view::npos ? 4 : 16);
    inet_pton(out.size() == 4 ? AF_INET : AF_INET6, text, out.data());
    return out;
}

void insert(AllowedIps& t, const char* prefix, Peer* p) {
    auto parsed = IpPrefix::parse(prefix);
    // A failed ASSERT leaves only this helper; the calling test goes on without the prefix.
    ASSERT_TRUE(parsed) << prefix;
    t.insert(*parsed, p);
}

TEST(IpPrefix, ParsesMasksAndPrints) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Bits past the length are cleared: under /31 the last byte 3 (binary 11) becomes 2 (binary
    // 10). Without a length the prefix covers the full address, /32 or /128.
    for (auto c : {Case{"10.1.2.3/8", "10.0.0.0/8"}, Case{"10.1.2.3", "10.1.2.3/32"}, Case{"0.0.0.0/0", "0.0.0.0/0"},
                   Case{"fd00::1:2/64", "fd00::/64"}, Case{"::/0", "::/0"}, Case{"2001:db8::1", "2001:db8::1/128"},
                   Case{"10.1.2.3/31", "10.1.2.2/31"}}) {
        auto p = IpPrefix::parse(c.in);
        ASSERT_TRUE(p) << c.in;
        EXPECT_EQ(p->text(), c.out);
    }
    // Covers lengths too large for the family, missing, negative or followed by other text, and
    // addresses that are incomplete or no address.
    for (const char* bad : {"", "10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1", "x/8",
                            "10.0.0.0/8/8", "10.0.0.0/08a"})
        EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
}

TEST(AllowedIps, LongestPrefixWinsForBothFamilies) {
    AllowedIps t;
    insert(t, "0.0.0.0/0", kA);
    insert(t, "10.0.0.0/8", kB);
    insert(t, "10.1.0.0/16", kC);
    insert(t, "10.1.2.3/32", kA);
    insert(t, "::/0", kC);
    insert(t, "fd00::/8", kA);
    insert(t, "fd00:1::/32", kB);
    struct Case {
        const char* address;
        Peer* peer;
    };
    for (auto c : {Case{"10.1.2.3", kA}, Case{"10.1.2.4", kC}, Case{"10.2.0.1", kB}, Case{"11.0.0.1", kA},
                   Case{"fd00:1::5", kB}, Case{"fd00:2::5", kA}, Case{"2001:db8::1", kC}})
        EXPECT_EQ(t.lookup(addr(c.address)), c.peer) << c.address;
    // Five bytes fit neither family, so not even the two default routes match.
    EXPECT_EQ(t.lookup(std::vector<uint8_t>(5)), nullptr);
}

TEST(AllowedIps, SplitsAndReassignsPrefixes) {
    AllowedIps t;
    // Siblings that share only part of their bits force intermediate nodes.
    insert(t, "192.168.4.0/24", kA);
    // 4 is binary 100 and 5 is 101, so the two /24s share 23 bits and part at the 24th.
    insert(t, "192.168.5.0/24", kB);
    // Shorter than the prefixes already present, so it has to end up above them without hiding
    // them.
    insert(t, "192.168.0.0/16", kC);
    insert(t, "192.168.4.128/25", kB);
    EXPECT_EQ(t.lookup(addr("192.168.4.1")), kA);
    EXPECT_EQ(t.lookup(addr("192.168.4.200")), kB);
    EXPECT_EQ(t.lookup(addr("192.168.5.1")), kB);
    EXPECT_EQ(t.lookup(addr("192.168.6.1")), kC);
    EXPECT_EQ(t.lookup(addr("192.169.0.1")), nullptr);
    // The same prefix given to another peer moves.
    insert(t, "192.168.4.0/24", kC);
    EXPECT_EQ(t.lookup(addr("192.168.4.1")), kC);
    std::vector<std::string> ofB;
    t.forEach(kB, [&](const IpPrefix& p) { ofB.push_back(p.text()); });
    // The order counts in this comparison: forEach has to give the lower address first.
    EXPECT_EQ(ofB, (std::vector<std::string>{"192.168.4.128/25", "192.168.5.0/24"}));
}

TEST(AllowedIps, RemovingAPeerKeepsTheOthers) {
    AllowedIps t;
    insert(t, "10.0.0.0/8", kA);
    insert(t, "10.1.0.0/16", kB);
    insert(t, "10.1.1.0/24", kA);
    insert(t, "fd00::/64", kB);
    t.removePeer(kA);
    EXPECT_EQ(t.lookup(addr("10.2.0.1")), nullptr);
    // The /24 went with kA, so the address falls back to kB's /16.
    EXPECT_EQ(t.lookup(addr("10.1.1.1")), kB);
    EXPECT_EQ(t.lookup(addr("fd00::1")), kB);
    int left = 0;
    t.forEach(kA, [&](const IpPrefix&) { ++left; });
    EXPECT_EQ(left, 0);
    t.clear();
    EXPECT_EQ(t.lookup(addr("10.1.1.1")), nullptr);
}

TEST(AllowedIps, ManyHostRoutes) {
    AllowedIps t;
    // 256 times 52 values of j make 13312 host routes.
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; j += 5) {
            std::string p = "10." + std::to_string(i) + "." + std::to_string(j) + ".1";
            insert(t, p.c_str(), (i + j) % 2 ? kA : kB);
        }
    // 3 + 10 is odd, hence kA; 3 + 15 is even, hence kB. 11 is no multiple of 5, so that host has
    // no route.
    EXPECT_EQ(t.lookup(addr("10.3.10.1")), kA);
    EXPECT_EQ(t.lookup(addr("10.3.15.1")), kB);
    EXPECT_EQ(t.lookup(addr("10.3.11.1")), nullptr);
}

}  // namespace
}  // namespace velmora::wg
