/*
 * Checks the two halves of destination ordering: a sort that learns source addresses from a probe
 * passed to it, and the real probe that asks the system. The sort runs over a table of cases, each
 * with its own fixed destination-to-source map, so the outcome does not depend on the routes of
 * the machine. The real probe is checked only with loopback and with text that is no address.
 */
#include "dns/address_order.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::dns {
namespace {

using List = std::vector<std::string>;

// A probe answering from a fixed table: destination -> source.
SourceProbe sources(std::map<std::string, std::string> table) {
    // The lambda owns the moved table, so it stays usable after this function returns. A
    // destination absent from the table gives nullopt, which is how a case says there is no route
    // to it.
    return [table = std::move(table)](const std::string& dest) -> std::optional<std::string> {
        auto it = table.find(dest);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

TEST(OrderDestinations, AppliesTheSelectionRules) {
    // Where a rule must reorder, the input lists the loser first, so handing the input back
    // unchanged would fail; the two cases that keep the answer order expect exactly their input.
    // For rule 9, the source 2001:db8:1::2 shares 46 leading bits with 2001:db8:2::1 but more than
    // 64 with 2001:db8:1::1.
    struct Case {
        const char* rule;
        List in;
        std::map<std::string, std::string> src;
        List out;
    } cases[] = {
        {"1: a destination without a route goes last",
         {"2001:db8::1", "192.0.2.1"},
         {{"192.0.2.1", "192.0.2.9"}},
         {"192.0.2.1", "2001:db8::1"}},
        {"2: matching scope first",
         {"2001:db8:1::1", "fe80::1"},
         {{"2001:db8:1::1", "fe80::2"}, {"fe80::1", "fe80::2"}},
         {"fe80::1", "2001:db8:1::1"}},
        {"5: matching label beats higher precedence",
         {"2001:db8:1::1", "2002:c633:6401::1"},
         {{"2001:db8:1::1", "2002:c633:6401::2"}, {"2002:c633:6401::1", "2002:c633:6401::2"}},
         {"2002:c633:6401::1", "2001:db8:1::1"}},
        {"6: native IPv6 before IPv4",
         {"192.0.2.1", "2001:db8::1"},
         {{"192.0.2.1", "192.0.2.9"}, {"2001:db8::1", "2001:db8::9"}},
         {"2001:db8::1", "192.0.2.1"}},
        {"6: IPv6 loopback before IPv4 loopback",
         {"127.0.0.1", "::1"},
         {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}},
         {"::1", "127.0.0.1"}},
        {"8: smaller scope first when precedence ties",
         {"2001:db8:1::1", "fe80::1"},
         {{"2001:db8:1::1", "2001:db8:1::2"}, {"fe80::1", "fe80::2"}},
         {"fe80::1", "2001:db8:1::1"}},
        {"9: longer common prefix first for IPv6",
         {"2001:db8:2::1", "2001:db8:1::1"},
         {{"2001:db8:2::1", "2001:db8:1::2"}, {"2001:db8:1::1", "2001:db8:1::2"}},
         {"2001:db8:1::1", "2001:db8:2::1"}},
        {"9 not for IPv4: answer order kept",
         {"198.51.100.1", "192.0.2.1"},
         {{"198.51.100.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
         {"198.51.100.1", "192.0.2.1"}},
        {"10: ties keep the answer order",
         {"192.0.2.3", "192.0.2.1", "192.0.2.2"},
         {{"192.0.2.3", "192.0.2.9"}, {"192.0.2.1", "192.0.2.9"}, {"192.0.2.2", "192.0.2.9"}},
         {"192.0.2.3", "192.0.2.1", "192.0.2.2"}},
        {"texts that are not addresses go last",
         {"not-an-ip", "192.0.2.1"},
         {{"192.0.2.1", "192.0.2.9"}},
         {"192.0.2.1", "not-an-ip"}},
    };
    for (const auto& c : cases) EXPECT_EQ(orderDestinations(c.in, sources(c.src)), c.out) << "rule " << c.rule;
}

TEST(ProbeSourceAddress, FindsTheLoopbackSourceWithoutSending) {
    EXPECT_EQ(probeSourceAddress("127.0.0.1"), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(probeSourceAddress("not an address"), std::nullopt);
}

}  // namespace
}  // namespace velmora::dns
