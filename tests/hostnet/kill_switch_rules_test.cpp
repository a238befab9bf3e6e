// The kill switch's ruleset text, per mode; applying it is tested in the
// VPN test bed's namespaces (tests/vpn/kill_switch_e2e_test.cpp).
#include "hostnet/firewall/kill_switch_rules.h"

#include <gtest/gtest.h>

namespace velmora::hostnet {
namespace {

// A complete input that is accepted in the On and AllowLan modes, with a LAN prefix of each
// address family. Tests change single fields of it, so a different outcome has one cause.
KillSwitchRules base(KillSwitchMode mode) {
    KillSwitchRules r;
    r.mode = mode;
    r.tunnelInterface = "utun";
    r.endpointIp = "198.51.100.10";
    r.endpointPort = 51820;
    // The ruleset must print this mark in hexadecimal, as the expected rule below spells it.
    r.ownMark = 0x76656c6d;
    r.lan = {{"eth0", "192.168.1.0/24"}, {"wlan0", "2001:db8:0:1::/64"}};
    return r;
}

TEST(KillSwitchRules, EachModeLetsOutWhatItShould) {
    // Texts that both modes must contain, searched for one at a time, so their order is not
    // checked. The tabs and the newline around a rule tie the match to a whole line. Making the
    // table before deleting it lets the delete succeed on a machine that has no such table yet.
    const std::string always[] = {
        // replaced in one transaction: made, deleted, written whole
        "table inet velmora\ndelete table inet velmora\ntable inet velmora {\n",
        "chain output {\n\t\ttype filter hook output priority filter; policy drop;\n",
        "chain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n\t\toifname \"utun\" accept\n",
        "\t\toifname \"lo\" accept\n",
        "\t\toifname \"utun\" accept\n",
        "\t\tmeta mark 0x76656c6d accept\n",
        "\t\tip daddr 198.51.100.10 udp dport 51820 accept\n",
        "\t\tmeta nfproto ipv4 udp sport 68 udp dport 67 accept\n",
        "\t\tmeta nfproto ipv6 udp sport 546 udp dport 547 accept\n",
        "nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert",
    };
    // One rule for each LAN entry of base(), then the link-local, multicast and broadcast
    // addresses, which no LAN prefix covers.
    const std::string lanOnly[] = {
        "\t\toifname \"eth0\" ip daddr 192.168.1.0/24 accept\n",
        "\t\toifname \"wlan0\" ip6 daddr 2001:db8:0:1::/64 accept\n",
        "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n",
        "\t\tip6 daddr { fe80::/10, ff00::/8 } accept\n",
    };
    const struct {
        KillSwitchMode mode;
        bool lan;
    } cases[] = {{KillSwitchMode::On, false}, {KillSwitchMode::AllowLan, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(killSwitchModeName(c.mode));
        auto text = killSwitchRuleset(base(c.mode));
        ASSERT_TRUE(text) << text.message();
        for (const std::string& line : always) EXPECT_NE(text.value().find(line), std::string::npos) << line;
        for (const std::string& line : lanOnly) {
            // Once in each chain with allow-lan, nowhere without it.
            size_t count = 0;
            for (size_t at = text.value().find(line); at != std::string::npos; at = text.value().find(line, at + 1))
                ++count;
            // Counting catches a rule that is present in the output chain but missing from the
            // forward chain, which a plain search would miss.
            EXPECT_EQ(count, c.lan ? 2u : 0u) << line << text.value();
        }
        // No other table is named.
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = text.value().find(what); at != std::string::npos; at = text.value().find(what, at + 1)) ++n;
            return n;
        };
        // The opening lines name the table three times: made, deleted, written. As both searches
        // find three, no match of the wider one can belong to a different table.
        EXPECT_EQ(count("table "), 3u);
        EXPECT_EQ(count("table inet velmora"), 3u);
    }
}

TEST(KillSwitchRules, AnIpv6EndpointIsMatchedAsIpv6InTheKernelsSpelling) {
    KillSwitchRules r = base(KillSwitchMode::On);
    // Capitals and written-out zeros go in; the rule must hold the lower-case, shortened form, and
    // use ip6 daddr, because ip daddr matches IPv4 only.
    r.endpointIp = "2001:DB8:0:0::10";
    auto text = killSwitchRuleset(r);
    ASSERT_TRUE(text) << text.message();
    EXPECT_NE(text.value().find("\t\tip6 daddr 2001:db8::10 udp dport 51820 accept\n"), std::string::npos)
        << text.value();
}

// Names and addresses become part of the ruleset's text, where a quote, brace or space could end
// the field and begin something else. The limits are tried just past their edge: the long name has
// 16 characters where Linux allows 15, and an IPv4 prefix length of 33 exceeds 32.
TEST(KillSwitchRules, RefusesWhatCannotBeWrittenSafely) {
    const struct {
        const char* what;
        void (*spoil)(KillSwitchRules&);
    } cases[] = {
        {"mode off", [](KillSwitchRules& r) { r.mode = KillSwitchMode::Off; }},
        {"quote in the tunnel's name", [](KillSwitchRules& r) { r.tunnelInterface = "ut\"un"; }},
        {"empty tunnel name", [](KillSwitchRules& r) { r.tunnelInterface = ""; }},
        {"name too long", [](KillSwitchRules& r) { r.tunnelInterface = "abcdefghijklmnop"; }},
        {"endpoint a name", [](KillSwitchRules& r) { r.endpointIp = "vpn.example"; }},
        {"endpoint with a rule", [](KillSwitchRules& r) { r.endpointIp = "1.2.3.4 accept"; }},
        {"no port", [](KillSwitchRules& r) { r.endpointPort = 0; }},
        {"LAN name with a brace", [](KillSwitchRules& r) { r.lan[0].interfaceName = "eth0}"; }},
        {"LAN prefix too long", [](KillSwitchRules& r) { r.lan[0].prefix = "192.168.1.0/33"; }},
        {"LAN prefix no length", [](KillSwitchRules& r) { r.lan[0].prefix = "192.168.1.0"; }},
        {"LAN prefix text", [](KillSwitchRules& r) { r.lan[0].prefix = "192.168.1.0/24 accept"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one spoilt field from reaching the next. AllowLan is
        // used because it is the mode that writes the LAN entries.
        KillSwitchRules r = base(KillSwitchMode::AllowLan);
        c.spoil(r);
        EXPECT_FALSE(killSwitchRuleset(r));
    }
}

TEST(KillSwitchRules, RemovalDeletesOurTableOnly) {
    // The whole text is compared, so an additional command would fail the test.
    EXPECT_EQ(killSwitchRemoval(), "delete table inet velmora\n");
}

}  // namespace
}  // namespace velmora::hostnet
