// The ports of a configuration's test instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/render.h"
#include "proxy/test_ports.h"

namespace velmora::proxy {
namespace {

// The first inbound, the entry, gets a test port whatever it names, even "x". Among the others,
// equal ports share one test port, so 1080, 8118, 9000, 8118 needs three and gives 1500, 1501,
// 1502, 1501. The entry's port is not shared: a second 1080 gets 1501. A range shrinks to one
// port, and text that names no valid port stays as it is.
TEST(TestPorts, EveryInboundWithAPortGetsATestPortOfItsOwn) {
    struct Case {
        const char* what;
        std::vector<std::string> sent;      // the inbounds' ports as the service sent them
        std::vector<std::string> tested;    // as the test instance gets them (test ports 1500, 1501, ...)
    };
    const Case cases[] = {
        {"no inbound", {}, {}},
        {"the entry alone", {"1080"}, {"1500"}},
        {"an extra inbound", {"1080", "8118"}, {"1500", "1501"}},
        {"the entry's port again", {"1080", "1080"}, {"1500", "1501"}},
        {"a port twice among the others", {"1080", "8118", "9000", "8118"}, {"1500", "1501", "1502", "1501"}},
        {"a range", {"1080", "8118-8120"}, {"1500", "1501"}},
        {"no port at all", {"1080", "not-a-port", "0", "70000", "", "1-", "env:PORT"},
         {"1500", "not-a-port", "0", "70000", "", "1-", "env:PORT"}},
        {"an entry that names no port", {"x", "8118"}, {"1500", "1501"}},
    };
    for (const auto& c : cases) {
        V2RayClientConfig config;
        for (const auto& port : c.sent) config.Inbounds.push_back({"127.0.0.1", port, "http", "{}"});
        const size_t needed = testPortsNeeded(config);
        std::vector<int> ports;
        // Exactly as many ports are supplied as were asked for, so the two functions have to agree
        // on the count.
        for (size_t i = 0; i < needed; ++i) ports.push_back(1500 + static_cast<int>(i));
        V2RayClientConfig tested = withTestPorts(config, ports);
        std::vector<std::string> got;
        for (const auto& inbound : tested.Inbounds) got.push_back(inbound.Port);
        EXPECT_EQ(got, c.tested) << c.what;
        // The record is left as the service sent it.
        for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(config.Inbounds[i].Port, c.sent[i]) << c.what;
        // Searches the whole rendered text, so a sent port left anywhere, even as the start of a
        // range, fails the case.
        EXPECT_EQ(ByteDump(tested).find("8118"), std::string::npos) << c.what;
    }
}

}  // namespace
}  // namespace velmora::proxy
