// Which packets read from TUN are the device's own datagrams coming back.
#include <gtest/gtest.h>

#include "test_packets.h"
#include "wireguard/runtime/loop_guard.h"

namespace velmora::wg {
namespace {

using test::ipv4Udp;
using test::ipv6Udp;

TEST(LoopGuard, OnlyUdpFromTheDevicePortAtAnAddressOfThisHost) {
    // Loopback addresses are this host's in every namespace; the
    // documentation ranges are nobody's here.
    constexpr uint16_t kPort = 51820;
    auto tcp = ipv4Udp("127.0.0.1", "10.66.0.2", kPort, kPort, "x");
    tcp[9] = 6;
    auto laterFragment = ipv4Udp("127.0.0.1", "10.66.0.2", kPort, kPort, "x");
    laterFragment[7] = 0x10;  // fragment offset 16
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
