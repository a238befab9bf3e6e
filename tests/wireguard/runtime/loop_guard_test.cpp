// Which packets read from TUN are the device's own datagrams coming back.
#include <gtest/gtest.h>

#include "test_packets.h"
#include "wireguard/runtime/loop_guard.h"

namespace velmora::wg {
namespace {

using test::ipv4Udp;
using test::ipv6Udp;

// `packet` (IPv6) with an extension header of `type` and `bytes` (its next
// header and length bytes are filled in) right after the fixed header.
std::vector<uint8_t> withExtension(std::vector<uint8_t> packet, uint8_t type, std::vector<uint8_t> bytes) {
    bytes[0] = packet[6];
    if (type != 44) bytes[1] = uint8_t(bytes.size() / 8 - 1);
    packet[6] = type;
    packet.insert(packet.begin() + 40, bytes.begin(), bytes.end());
    const size_t payload = packet.size() - 40;
    packet[4] = uint8_t(payload >> 8), packet[5] = uint8_t(payload);
    return packet;
}

// The first and a later fragment of an IPv6 datagram: a fragment header
// (offset, more-fragments flag) before the datagram's UDP header, or before
// the bytes that follow it.
std::vector<uint8_t> ipv6Fragment(std::vector<uint8_t> packet, bool first) {
    return withExtension(std::move(packet), 44, {0, 0, first ? uint8_t(0) : uint8_t(0x05), first ? uint8_t(1) : uint8_t(0xa8), 0, 0, 0x12, 0x34});
}

TEST(LoopGuard, OnlyUdpFromTheDevicePortAtAnAddressOfThisHost) {
    // Loopback addresses are this host's in every namespace; the
    // documentation ranges are nobody's here.
    constexpr uint16_t kPort = 51820;
    auto tcp = ipv4Udp("127.0.0.1", "10.66.0.2", kPort, kPort, "x");
    tcp[9] = 6;
    auto laterFragment = ipv4Udp("127.0.0.1", "10.66.0.2", kPort, kPort, "x");
    laterFragment[7] = 0x10;  // fragment offset 16
    auto v4Options = ipv4Udp("127.0.0.1", "10.66.0.2", kPort, kPort, "sealed");
    v4Options[0] = 0x46;  // one word of options: the UDP header moves by 4
    v4Options.insert(v4Options.begin() + 20, {1, 1, 1, 0});
    const auto ours6 = ipv6Udp("::1", "fd66::2", kPort, 4000, std::string(1400, 's'));
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool own;
    } cases[] = {
        {"ours over IPv4", ipv4Udp("127.0.0.1", "10.66.0.2", kPort, 51820, "sealed"), true},
        {"ours over IPv6", ipv6Udp("::1", "fd66::2", kPort, 4000, "sealed"), true},
        {"another port", ipv4Udp("127.0.0.1", "10.66.0.2", kPort + 1, kPort, "x"), false},
        {"another host", ipv4Udp("192.0.2.9", "10.66.0.2", kPort, kPort, "x"), false},
        {"another IPv6 host", ipv6Udp("2001:db8::9", "fd66::2", kPort, kPort, "x"), false},
        {"not UDP", tcp, false},
        {"a later fragment", laterFragment, false},
        {"ours over IPv4 with options", v4Options, true},
        {"the first IPv6 fragment of ours", ipv6Fragment(ours6, true), true},
        {"ours behind IPv6 destination options", withExtension(ours6, 60, std::vector<uint8_t>(8, 1)), true},
        {"ours behind hop-by-hop options and a fragment header",
         withExtension(ipv6Fragment(ours6, true), 0, std::vector<uint8_t>(16, 1)), true},
        {"a later IPv6 fragment", ipv6Fragment(ours6, false), false},
        {"another host's IPv6 fragment", ipv6Fragment(ipv6Udp("2001:db8::9", "fd66::2", kPort, 1, "x"), true), false},
        {"a fragment header past the end", [&] { auto f = ipv6Fragment(ours6, true); f.resize(44); return f; }(), false},
        {"empty", {}, false},
        {"truncated", std::vector<uint8_t>{0x45, 0, 0, 20}, false},
    };
    LoopGuard guard;
    for (int round = 0; round < 2; ++round) {  // the second from the remembered answers
        for (const auto& c : cases) EXPECT_EQ(guard.isOwnDatagram(c.packet, kPort), c.own) << c.name;
    }
    EXPECT_FALSE(guard.isOwnDatagram(cases[0].packet, 0)) << "no port bound";
}

}  // namespace
}  // namespace velmora::wg
