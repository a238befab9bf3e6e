// Two cores joined by an in-memory wire and driven by a test clock.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wireguard/core/core.h"
#include "wireguard/core/crypto.h"
#include "wireguard/core/uapi_config.h"

namespace velmora::wg::testing {

struct Datagram {
    std::vector<uint8_t> bytes;
    Endpoint to;
    uint32_t type() const { return bytes.size() >= 4 ? bytes[0] : 0; }
};

// Collects what a node's core emits and what it logs.
class Wire : public CoreEvents, public PacketSink {
public:
    void sendUdp(std::span<const uint8_t> d, const Endpoint& to) override {
        sent.push_back({{d.begin(), d.end()}, to});
    }
    void writeTun(std::span<const uint8_t> p) override { tun.emplace_back(p.begin(), p.end()); }
    void log(LogLevel, std::string_view m) override { logs.emplace_back(m); }
    void bindChanged(uint16_t port, uint32_t mark) override {
        ++bindCalls;
        lastPort = port;
        lastMark = mark;
    }
    std::vector<Datagram> sent;
    std::vector<std::vector<uint8_t>> tun;
    std::vector<std::string> logs;
    int bindCalls = 0;
    uint16_t lastPort = 0;
    uint32_t lastMark = 0;
};

struct Node {
    explicit Node(uint8_t seed, const char* endpoint) : self(*Endpoint::parse(endpoint)) {
        for (size_t i = 0; i < priv.size(); ++i) priv.b[i] = static_cast<uint8_t>(seed + i);
        priv.b[0] &= 248;
        priv.b[31] = static_cast<uint8_t>((priv.b[31] & 127) | 64);
        publicKeyOf(priv, pub);
    }
    std::string privHex() const { return hexKey(priv); }
    std::string pubHex() const { return hexKey(pub); }
    Wire wire;
    // The node's wall clock; it stands still unless a test moves it.
    WallTime wall = WallTime(std::chrono::seconds(1'750'000'000));
    Core core{wire, [this] { return wall; }};
    Endpoint self;
    SecretKey priv;
    Key pub{};
};

// An IPv4 packet from `src` to `dst` with `payload` bytes after the header.
inline std::vector<uint8_t> ipv4(const char* src, const char* dst, size_t payload = 64) {
    std::vector<uint8_t> p(20 + payload, 0xab);
    std::fill(p.begin(), p.begin() + 20, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[9] = 17;
    inet_pton(AF_INET, src, p.data() + 12);
    inet_pton(AF_INET, dst, p.data() + 16);
    return p;
}

inline std::vector<uint8_t> ipv6(const char* src, const char* dst, size_t payload = 64) {
    std::vector<uint8_t> p(40 + payload, 0xcd);
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    inet_pton(AF_INET6, src, p.data() + 8);
    inet_pton(AF_INET6, dst, p.data() + 24);
    return p;
}

// Carries datagrams between a and b; a filter may drop or alter them.
class TwoCores {
public:
    using Filter = std::function<bool(Datagram& d, bool fromA)>;  // false drops

    TwoCores() : a(1, "192.0.2.1:51820"), b(101, "192.0.2.2:51820") {}

    void configure(const std::string& extraA = "", const std::string& extraB = "") {
        ASSERT_EQ(a.core.uapiSet("private_key=" + a.privHex() + "\nlisten_port=51820\npublic_key=" + b.pubHex() +
                                     "\nendpoint=" + b.self.text() + "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n" +
                                     extraA,
                                 now, a.wire),
                  0);
        ASSERT_EQ(b.core.uapiSet("private_key=" + b.privHex() + "\nlisten_port=51820\npublic_key=" + a.pubHex() +
                                     "\nendpoint=" + a.self.text() + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n" +
                                     extraB,
                                 now, b.wire),
                  0);
    }

    // `twin` runs with A's key and B as its peer (another instance of A);
    // returns the initiation it sends for its first packet.
    std::vector<uint8_t> initiationFrom(Node& twin) {
        EXPECT_EQ(twin.core.uapiSet("private_key=" + a.privHex() + "\npublic_key=" + b.pubHex() + "\nendpoint=" +
                                        b.self.text() + "\nallowed_ip=10.0.0.2/32\n",
                                    now, twin.wire),
                  0);
        twin.core.onTunPacket(ipv4("10.0.0.1", "10.0.0.2"), now, twin.wire);
        EXPECT_EQ(twin.wire.sent.size(), 1u);
        return twin.wire.sent.empty() ? std::vector<uint8_t>{} : twin.wire.sent[0].bytes;
    }

    // Delivers queued datagrams until both sides are quiet; returns them all.
    std::vector<Datagram> pump(const Filter& filter = {}) {
        std::vector<Datagram> all;
        for (int round = 0; round < 100; ++round) {
            auto fromA = std::move(a.wire.sent);
            auto fromB = std::move(b.wire.sent);
            a.wire.sent.clear();
            b.wire.sent.clear();
            if (fromA.empty() && fromB.empty()) break;
            for (auto& d : fromA) deliver(d, true, filter, all);
            for (auto& d : fromB) deliver(d, false, filter, all);
        }
        return all;
    }

    // Moves the clock to now + d, running timers (and the wire) on the way.
    std::vector<Datagram> advance(Clock::duration d, const Filter& filter = {}) {
        std::vector<Datagram> all;
        const TimePoint target = now + d;
        for (;;) {
            TimePoint t = std::min(a.core.nextDeadline(), b.core.nextDeadline());
            if (t > target) break;
            now = std::max(now, t);
            a.core.onTimer(now, a.wire);
            b.core.onTimer(now, b.wire);
            for (auto& x : pump(filter)) all.push_back(std::move(x));
        }
        now = target;
        return all;
    }

    std::vector<Datagram> send(Node& from, const std::vector<uint8_t>& packet, const Filter& filter = {}) {
        from.core.onTunPacket(packet, now, from.wire);
        return pump(filter);
    }

    Node a, b;
    TimePoint now = TimePoint{} + std::chrono::hours(1000);
    // Where B sees A's datagrams come from (roaming tests change it).
    std::optional<Endpoint> aSource;

private:
    void deliver(Datagram& d, bool fromA, const Filter& filter, std::vector<Datagram>& all) {
        all.push_back(d);
        if (filter && !filter(d, fromA)) return;
        Node& to = fromA ? b : a;
        const Endpoint& src = fromA ? aSource.value_or(a.self) : b.self;
        if (!(d.to == to.self)) return;
        to.core.onUdpDatagram(d.bytes, src, now, to.wire);
    }
};

inline size_t countType(const std::vector<Datagram>& ds, uint32_t type) {
    size_t n = 0;
    for (const auto& d : ds) n += d.type() == type;
    return n;
}

}  // namespace velmora::wg::testing
