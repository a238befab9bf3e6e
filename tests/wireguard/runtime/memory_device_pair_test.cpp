// Two devices on the in-memory stand-ins, inside one process: handshake,
// traffic both ways (IPv4 and IPv6 inner packets), replays and foreign keys
// ignored, and the endpoint following a peer that moved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <numeric>

#include "test_packets.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/memory_devices.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using test::ipv4Udp;
using test::ipv6Udp;

// A bind that hands over what arrived as one large coalesced batch, as UDP
// GRO does under a flood: once `gather` is set, the receive that sees the
// next datagram waits for that many in all and returns them as runs of up
// to 64 equal-sized ones. It reads one datagram at a time, so a receive
// already waiting when `gather` is set still gathers; runs that do not fit
// the caller's buffers wait for the next call instead of being lost.
class GatheringBind : public MemoryBind {
public:
    using MemoryBind::MemoryBind;
    std::atomic<size_t> gather{0};

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<Endpoint> from, std::span<uint16_t> segmentSizes) override {
        if (pending_.empty()) {
            if (auto got = receiveOne(); !got) return got.error();
        }
        if (const size_t want = gather.load(); want > 0) {
            while (pending_.size() < want) {
                if (auto got = receiveOne(); !got) return got.error();
            }
            gather = 0;
        }
        size_t count = 0;
        while (!pending_.empty() && count < bufs.size()) {
            const size_t size = pending_.front().first.size();
            const Endpoint source = pending_.front().second;
            size_t run = 0, used = 0;
            while (!pending_.empty() && run < 64 && pending_.front().first.size() == size &&
                   pending_.front().second == source && used + size <= bufs[count].size()) {
                std::memcpy(bufs[count].data() + used, pending_.front().first.data(), size);
                used += size;
                ++run;
                pending_.pop_front();
            }
            sizes[count] = used;
            from[count] = source;
            segmentSizes[count] = run > 1 ? uint16_t(size) : 0;
            ++count;
        }
        return count;
    }

private:
    Result<size_t> receiveOne() {
        std::vector<uint8_t> scratch(65536);
        const std::span<uint8_t> buf(scratch);
        size_t size = 0;
        Endpoint source;
        uint16_t segment = 0;
        auto n = MemoryBind::receive({&buf, 1}, {&size, 1}, {&source, 1}, {&segment, 1});
        if (!n) return n;
        scratch.resize(size);
        pending_.emplace_back(std::move(scratch), source);
        return n;
    }

    // Only the device's receive thread calls receive().
    std::deque<std::pair<std::vector<uint8_t>, Endpoint>> pending_;
};

struct Node {
    Node(MemoryNetwork& net, std::string ip, std::string tunnelV4, std::string tunnelV6, MemoryBind* ownBind = nullptr,
         const CipherChoice& cipher = {&libgcryptDataCipher(), "Data messages on libgcrypt"})
        : address(std::move(ip)), v4(std::move(tunnelV4)), v6(std::move(tunnelV6)), keys(test::makeKeyPair()),
          tun(new MemoryTun("mem")), bind(ownBind ? ownBind : new MemoryBind(net, address)),
          logger(DeviceLogLevel::Error, "(" + address + ") ", [](std::string_view) {}),
          device(std::unique_ptr<TunDevice>(tun), std::unique_ptr<UdpBind>(bind), logger, cipher) {}
    std::string address, v4, v6;
    test::KeyPair keys;
    MemoryTun* tun;
    MemoryBind* bind;
    DeviceLogger logger;
    Device device;
};

// Configures `self` with `peer` as its only peer (endpoint optional).
int configure(Node& self, const Node& peer, bool withEndpoint, const std::string& peerPublicHex = "") {
    std::string body = "private_key=" + self.keys.privateHex + "\nreplace_peers=true\npublic_key=" +
                       (peerPublicHex.empty() ? peer.keys.publicHex : peerPublicHex) + "\n";
    if (withEndpoint) body += "endpoint=" + peer.bind->local().text() + "\n";
    body += "allowed_ip=" + peer.v4 + "/32\nallowed_ip=" + peer.v6 + "/128\n";
    return self.device.uapiSet(body);
}

std::string field(std::string_view get, const std::string& key) {
    auto at = get.find("\n" + key + "=");
    if (at == std::string_view::npos) return {};
    at += key.size() + 2;
    return std::string(get.substr(at, get.find('\n', at) - at));
}

class DevicePair : public ::testing::Test {
protected:
    MemoryNetwork net;
    Node a{net, "192.0.2.1", "10.0.0.1", "fd00::1"};
    Node b{net, "192.0.2.2", "10.0.0.2", "fd00::2"};

    void SetUp() override {
        ASSERT_EQ(configure(a, b, true), 0);
        ASSERT_EQ(configure(b, a, false), 0);
    }

    // Sends one packet into `from`'s TUN and expects it out of `to`'s.
    void expectDelivered(Node& from, Node& to, const std::vector<uint8_t>& packet) {
        from.tun->inject(packet);
        auto got = to.tun->written(5s);
        ASSERT_TRUE(got) << "packet not delivered";
        EXPECT_EQ(*got, packet);
    }
};

TEST(DeviceUnderFlood, HandlesALargeReceiveBatchAFewDatagramsPerLockHold) {
    // 1024 datagrams in one receive batch: they are opened and written out
    // in slices, so the TUN thread never waits for the whole batch. Each
    // slice's packets leave in one TUN write.
    MemoryNetwork net;
    auto* gathering = new GatheringBind(net, "192.0.2.1");
    Node a{net, "192.0.2.1", "10.0.0.1", "fd00::1", gathering};
    Node b{net, "192.0.2.2", "10.0.0.2", "fd00::2"};
    ASSERT_EQ(configure(a, b, true), 0);
    ASSERT_EQ(configure(b, a, true), 0);
    a.tun->inject(ipv4Udp(a.v4, b.v4, 1000, 2000, "hello"));
    ASSERT_TRUE(b.tun->written(5s));
    b.tun->inject(ipv4Udp(b.v4, a.v4, 2000, 1000, "hello"));
    ASSERT_TRUE(a.tun->written(5s));
    const size_t before = a.tun->writeSizes().size();

    constexpr size_t kFlood = 1024;
    gathering->gather = kFlood;
    for (size_t i = 0; i < kFlood; ++i) b.tun->inject(ipv4Udp(b.v4, a.v4, 2000, 1000, fmt::format("flood {:04}", i)));
    for (size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(a.tun->written(10s)) << "packet " << i << " not delivered";
    auto writes = a.tun->writeSizes();
    writes.erase(writes.begin(), writes.begin() + long(before));
    EXPECT_EQ(std::accumulate(writes.begin(), writes.end(), size_t(0)), kFlood);
    EXPECT_LE(*std::max_element(writes.begin(), writes.end()), 128u) << "a slice took more than 128 datagrams";
}

TEST_F(DevicePair, PingBothWaysOverIpv4AndIpv6) {
    // The first packet waits for the handshake A starts.
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1000, 2000, "hello"));
    expectDelivered(b, a, ipv4Udp(b.v4, a.v4, 2000, 1000, "reply"));
    expectDelivered(a, b, ipv6Udp(a.v6, b.v6, 1000, 2000, "six"));
    expectDelivered(b, a, ipv6Udp(b.v6, a.v6, 2000, 1000, "xis"));
    for (int i = 0; i < 100; ++i) expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1000, 2000, "burst " + std::to_string(i)));

    auto getA = a.device.uapiGet();
    EXPECT_NE(field(getA, "last_handshake_time_sec"), "0");
    EXPECT_NE(field(getA, "tx_bytes"), "0");
    // B learned A's endpoint from the authenticated initiation.
    EXPECT_EQ(field(b.device.uapiGet(), "endpoint"), a.bind->local().text());
}

// A device on libgcrypt and one on OpenSSL understand each other, both
// ways, at every packet size from empty to a full MTU.
TEST(DevicePairAcrossLibraries, LibgcryptAndOpenSslDevicesExchangeEveryLength) {
    auto openssl = chooseDataCipher(WgCipher::Openssl);
    ASSERT_TRUE(openssl) << openssl.message();
    MemoryNetwork net;
    Node a{net, "192.0.2.1", "10.0.0.1", "fd00::1"};
    Node b{net, "192.0.2.2", "10.0.0.2", "fd00::2", nullptr, openssl.value()};
    ASSERT_EQ(configure(a, b, true), 0);
    ASSERT_EQ(configure(b, a, false), 0);
    for (size_t n : {0, 1, 15, 16, 17, 100, 511, 512, 513, 1000, 1392}) {
        SCOPED_TRACE(n);
        const std::string payload(n, char('a' + n % 26));
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            auto packet = ipv4Udp(from->v4, to->v4, 1000, 2000, payload);
            from->tun->inject(packet);
            auto got = to->tun->written(5s);
            ASSERT_TRUE(got) << "packet not delivered";
            EXPECT_EQ(*got, packet);
        }
    }
}

TEST_F(DevicePair, ReplayedDatagramsAreDeliveredOnce) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "warm-up"));
    // From now on every datagram arrives twice.
    net.setFilter([](const std::vector<uint8_t>&, const Endpoint&, const Endpoint&) { return 2; });
    for (int i = 0; i < 20; ++i) expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "once " + std::to_string(i)));
    EXPECT_FALSE(b.tun->written(200ms)) << "a replayed packet reached the TUN device";
}

TEST_F(DevicePair, InnerSourceOutsideAllowedIpsIsDropped) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "ok"));
    a.tun->inject(ipv4Udp("10.0.0.99", b.v4, 1, 2, "spoofed"));
    EXPECT_FALSE(b.tun->written(300ms));
}

TEST_F(DevicePair, PeerWithWrongKeyGetsNoSession) {
    // A believes B has another public key: B must not answer A's initiations.
    auto stranger = test::makeKeyPair();
    ASSERT_EQ(configure(a, b, true, stranger.publicHex), 0);
    int answersToA = 0;
    net.setFilter([&](const std::vector<uint8_t>&, const Endpoint& from, const Endpoint&) {
        if (from == b.bind->local()) ++answersToA;
        return 1;
    });
    a.tun->inject(ipv4Udp(a.v4, b.v4, 1, 2, "hello"));
    EXPECT_FALSE(b.tun->written(1s));
    EXPECT_EQ(answersToA, 0);
    EXPECT_EQ(field(b.device.uapiGet(), "last_handshake_time_sec"), "0");
}

TEST_F(DevicePair, EndpointFollowsAPeerThatMoved) {
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "before"));
    // A moves to another port; its next packet updates B's endpoint for A.
    ASSERT_EQ(a.device.uapiSet("listen_port=7777\n"), 0);
    expectDelivered(a, b, ipv4Udp(a.v4, b.v4, 1, 2, "after"));
    EXPECT_EQ(field(b.device.uapiGet(), "endpoint"), "192.0.2.1:7777");
    // And B's answers reach A at its new place.
    expectDelivered(b, a, ipv4Udp(b.v4, a.v4, 2, 1, "back"));
}

}  // namespace
}  // namespace velmora::wg
