// Stress: two of our devices carry bidirectional bulk TCP plus pings for
// longer than REKEY_AFTER_TIME, so the session is rekeyed under full load
// (with offloads, GSO/GRO and batching all active). No one-second interval
// may pass without bytes in either direction (a TCP stall after lost or
// reordered packets), pings get through, and both processes end cleanly
// on SIGINT (under the sanitizer build also without leaks, which would
// make the exit status non-zero).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "netns_fixture.h"
#include "test_packets.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

// Bytes per one-second interval of one direction in iperf3's JSON report
// ("sum" is A to B, "sum_bidir_reverse" B to A).
std::vector<long long> intervalBytes(const std::string& json, const std::string& key) {
    std::vector<long long> out;
    const std::regex re("\"" + key + "\":\\s*\\{[^}]*?\"bytes\":\\s*(\\d+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

TEST(StressSlow, BidirectionalBulkAndPingsThroughARekeyThenCleanSigint) {
    if (!requireNetAdmin()) return;
    const int seconds = 150;  // past REKEY_AFTER_TIME (120 s)
    DevicePairTopology topo(velmoraWg(), velmoraWg());
    ASSERT_TRUE(topo.configure()) << topo.why;
    ASSERT_EQ(topo.devA->run("ping -q -c 1 -W 3 10.66.0.2").status, 0);
    const long first = latestHandshake(*topo.devA, topo.keysB->publicBase64);
    ASSERT_NE(first, 0);

    auto server = ChildProcess::start(topo.b.exec({"iperf3", "-s", "-1", "-B", "10.66.0.2"}), ChildOutput::Logged);
    ASSERT_TRUE(server) << server.message();
    std::this_thread::sleep_for(500ms);
    CommandResult pings;
    std::thread pinger([&] {
        pings = topo.devA->run("ping -q -c " + std::to_string(seconds * 2 - 10) + " -i 0.5 -W 2 10.66.0.2");
    });
    const auto bulk = topo.a.run("iperf3 -c 10.66.0.2 --bidir -P 2 -J -t " + std::to_string(seconds));
    pinger.join();
    ASSERT_EQ(bulk.status, 0) << bulk.output.substr(0, 2000);

    for (const char* direction : {"sum", "sum_bidir_reverse"}) {
        const auto bytes = intervalBytes(bulk.output, direction);
        EXPECT_GE(bytes.size(), size_t(seconds - 1)) << direction;
        for (size_t i = 0; i < bytes.size(); ++i) EXPECT_GT(bytes[i], 0) << direction << " stalled in second " << i;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pings.output, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
        << pings.output;
    // Both directions are saturated, so the bounded TUN queue and the receive
    // delay limiter drop some pings by design; most must still get through.
    EXPECT_GE(std::stol(m[2]) * 100, std::stol(m[1]) * 80) << pings.output;

    const long later = latestHandshake(*topo.devA, topo.keysB->publicBase64);
    EXPECT_GE(later - first, 115) << "no rekey during the transfer";

    for (auto* dev : {topo.devA.get(), topo.devB.get()}) {
        dev->child().signal(SIGINT);
        auto status = dev->child().waitExit(10s);
        ASSERT_TRUE(status) << "still running after SIGINT";
        EXPECT_EQ(*status, 0) << dev->child().output();
    }
}

}  // namespace
}  // namespace velmora::wg::test
