// Our device (namespace A) with an established tunnel to wireguard-go
// (namespace B) while B's side floods it with junk initiations whose MAC1
// is valid (anyone who knows the device's public key can make them): the
// device answers the flood with cookie replies instead of an X25519 each,
// and the tunnel keeps answering pings promptly throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "netns_fixture.h"
#include "platform/unique_fd.h"
#include "test_packets.h"
#include "wireguard/core/cookie.h"
#include "wireguard/core/messages.h"

namespace velmora::wg::test {
namespace {

using namespace std::chrono_literals;

struct FloodResult {
    long sent = 0;
    long cookieReplies = 0;
    std::string failure;
};

// Sends junk initiations stamped with a valid MAC1 for `devicePublic` to
// `target`:51820 at about `perSecond` until `stop`, counting the cookie
// replies that come back. Runs on a thread inside the sender's namespace.
void flood(const Key& devicePublic, const char* target, int perSecond, const std::atomic<bool>& stop,
           FloodResult& result) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        result.failure = "socket failed";
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51820);
    inet_pton(AF_INET, target, &to.sin_addr);
    constexpr size_t kBatch = 64;
    std::vector<std::array<uint8_t, init::kSize>> junk(kBatch);
    CookieGenerator stamper;
    stamper.setPeerKey(devicePublic);
    for (size_t i = 0; i < kBatch; ++i) {
        randombytes_buf(junk[i].data(), junk[i].size());
        storeLe32(junk[i].data(), kInitiation);
        stamper.stamp(junk[i], Clock::now());
    }
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {junk[i].data(), junk[i].size()};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL * kBatch / perSecond);
    auto next = Clock::now();
    std::array<uint8_t, 256> reply;
    while (!stop.load()) {
        const int n = ::sendmmsg(fd.get(), msgs.data(), kBatch, 0);
        if (n > 0) result.sent += n;
        for (;;) {
            const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
            if (got < 0) break;
            if (got == cookie::kSize && reply[0] == kCookieReply) ++result.cookieReplies;
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

struct PingResult {
    int received = -1;
    double averageMs = -1, maxMs = -1;
};

PingResult parsePing(const std::string& out) {
    PingResult r;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"((\d+) received)"))) r.received = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(= [\d.]+/([\d.]+)/([\d.]+)/)"))) {
        r.averageMs = std::stod(m[1]);
        r.maxMs = std::stod(m[2]);
    }
    return r;
}

TEST(HandshakeFlood, CookieRepliesAnswerTheFloodAndTheTunnelKeepsAnswering) {
    if (!requireNetAdmin({"wireguard-go", "wg", "ping"})) return;
    DevicePairTopology topo(velmoraWg(), "wireguard-go");
    ASSERT_TRUE(topo.configure()) << topo.why;
    ASSERT_TRUE(pings(*topo.devA, "10.66.0.2")) << topo.devA->output();
    Key devicePublic{};
    ASSERT_EQ(sodium_hex2bin(devicePublic.data(), devicePublic.size(), topo.keysA->publicHex.c_str(), 64, nullptr,
                             nullptr, nullptr),
              0);

    // Well past what one core opens with X25519 a second.
    constexpr int kPerSecond = 40000;
    std::atomic<bool> stop{false};
    FloodResult floodResult;
    std::thread flooder([&] {
        auto joined = topo.b.onThread([&] { flood(devicePublic, "192.168.241.1", kPerSecond, stop, floodResult); });
        if (!joined) floodResult.failure = joined.message();
    });
    std::this_thread::sleep_for(1s);  // the flood has built up
    // 20 pings through the tunnel during the flood, each allowed 2 s.
    auto ping = topo.devA->run("ping -c 20 -i 0.1 -W 2 10.66.0.2");
    stop = true;
    flooder.join();
    ASSERT_EQ(floodResult.failure, "");

    const PingResult p = parsePing(ping.output);
    std::printf("flood: %ld junk initiations, %ld cookie replies; pings: %d of 20, %.1f ms average, %.1f ms at most\n",
                floodResult.sent, floodResult.cookieReplies, p.received, p.averageMs, p.maxMs);
    // Every ping answered, within tens of milliseconds on average (about 1
    // on an idle machine, up to 14 measured at load 20 under the sanitizer
    // build), with a wide margin; a device busy with the flood takes most
    // of a second or loses them.
    EXPECT_EQ(p.received, 20) << ping.output << topo.devA->output();
    EXPECT_GE(p.averageMs, 0) << ping.output;
    EXPECT_LT(p.averageMs, 200) << ping.output;
    EXPECT_GT(floodResult.sent, kPerSecond) << "the flood did not run";
    // Cookie replies answer the flood (how many depends on the share of the
    // machine the device gets: 19-99 % of the junk measured; a device that
    // never counts as under load sends none).
    EXPECT_GT(floodResult.cookieReplies, 1000)
        << floodResult.cookieReplies << " cookie replies to " << floodResult.sent << " junk initiations";
    EXPECT_TRUE(topo.devA->child().running()) << topo.devA->output();
    // The flood over, the tunnel still works.
    EXPECT_TRUE(pings(*topo.devA, "10.66.0.2")) << topo.devA->output();
}

}  // namespace
}  // namespace velmora::wg::test
