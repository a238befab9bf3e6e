// End-to-end cases that wait on the client's time limits.
#include "account_e2e.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A service that accepts the connection and never answers: the access check
// gives up instead of hanging (the client's stall limit is 30 s).
TEST_F(AccountEndToEnd, SilentServiceDoesNotHangTheOpening) {
    loginBound();
    const std::string file = readFile(tokenFile());
    fault(R"({"endpoint": "device_info", "delay": 120})");
    RunResult r = cli({"vpn", "list"}, std::nullopt, "a", 100s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Error checking access: "), std::string::npos) << r.err;
    EXPECT_EQ(readFile(tokenFile()), file);
}

}  // namespace
}  // namespace velmora::test
