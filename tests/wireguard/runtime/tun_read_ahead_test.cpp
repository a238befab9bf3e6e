// Read-ahead of TUN frames: short packets of idle flows pass the bulk,
// each flow's frames keep their order, and the slots bound what is held.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wireguard/runtime/tun_offload.h"
#include "wireguard/runtime/tun_read_ahead.h"

namespace velmora::wg {
namespace {

using Bytes = std::vector<uint8_t>;

struct FrameSpec {
    char tag;             // identifies the frame in the output order
    int version = 4;      // 4 or 6; 0 for bytes that are no IP packet
    uint8_t proto = 6;    // TCP
    uint16_t srcPort = 40000;
    bool superSegment = false;
    size_t packetBytes = 60;
    // 0: a whole datagram; 1: the first fragment; 2: a later one (IPv4
    // flags and offset, or an IPv6 fragment header).
    int fragment = 0;
};

// A virtio header and an IP packet with the ports at the transport header,
// the tag as its last byte.
Bytes frame(const FrameSpec& f) {
    Bytes b(offload::kVnetHdrSize + f.packetBytes, 0);
    if (f.superSegment) b[1] = f.version == 6 ? offload::kGsoTcpV6 : offload::kGsoTcpV4;
    uint8_t* p = b.data() + offload::kVnetHdrSize;
    size_t l4 = 0;
    if (f.version == 4) {
        p[0] = 0x45, p[9] = f.proto, p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2, l4 = 20;
        if (f.fragment == 1) p[6] = 0x20;              // more fragments, offset 0
        if (f.fragment == 2) p[6] = 0x00, p[7] = 0xb9;  // offset 1480
    } else if (f.version == 6) {
        p[0] = 0x60, p[6] = f.proto, p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2, l4 = 40;
        if (f.fragment) {
            p[6] = 44, p[40] = f.proto, l4 = 48;
            if (f.fragment == 1) p[43] = 1;               // offset 0, more fragments
            if (f.fragment == 2) p[42] = 0x05, p[43] = 0xa8;  // offset 1448
        }
    }
    // Later fragments carry payload where a whole datagram has its ports.
    for (size_t i = 0; l4 && i < 4 && l4 + i < f.packetBytes; ++i) {
        const uint8_t ports[4] = {uint8_t(f.srcPort >> 8), uint8_t(f.srcPort), 0x14, 0x51};
        p[l4 + i] = f.fragment == 2 ? uint8_t(0xa0 + i) : ports[i];
    }
    b.back() = uint8_t(f.tag);
    return b;
}

// Queues the frames in order, then returns the tags in the order popped.
std::string order(TunReadAhead& ahead, const std::vector<FrameSpec>& frames) {
    for (const auto& f : frames) {
        const Bytes b = frame(f);
        auto slot = ahead.freeSlot();
        EXPECT_GE(slot.size(), b.size());
        std::memcpy(slot.data(), b.data(), b.size());
        ahead.commit(b.size());
    }
    std::string out;
    for (auto f = ahead.pop(); !f.empty(); f = ahead.pop()) out += char(f.back());
    return out;
}

constexpr size_t kBulk = 2000;

TEST(TunReadAhead, OrdersFramesByFlowState) {
    struct Case {
        const char* name;
        std::vector<FrameSpec> frames;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a ping passes another flow's super-segments",
         {{'a', 4, 6, 40000, true, kBulk}, {'b', 4, 6, 40000, true, kBulk}, {'p', 4, 1, 0, false, 84}},
         "pab"},
        {"an IPv6 ACK of an idle flow passes too",
         {{'a', 6, 6, 40000, true, kBulk}, {'k', 6, 6, 40001, false, 72}},
         "ka"},
        {"a short frame stays behind its own flow's waiting super-segment",
         {{'a', 4, 6, 40000, true, kBulk}, {'f', 4, 6, 40000, false, 60}, {'p', 4, 1, 0, false, 84}},
         "paf"},
        {"UDP ports tell flows apart",
         {{'a', 4, 17, 5000, false, 1400}, {'b', 4, 17, 5001, false, 100}, {'c', 4, 17, 5000, false, 100}},
         "bac"},
        {"a long single packet is bulk",
         {{'a', 4, 6, 40000, true, kBulk}, {'l', 4, 17, 5000, false, 1400}},
         "al"},
        {"bytes that are no IP packet are bulk",
         {{'a', 4, 6, 40000, true, kBulk}, {'x', 0, 0, 0, false, 60}},
         "ax"},
        // Fragments keep the order of every flow between their hosts: the
        // ports of a later fragment cannot be read.
        {"an IPv4 later fragment stays behind its first fragment",
         {{'a', 4, 6, 40000, true, kBulk}, {'f', 4, 17, 5000, false, 1400, 1}, {'g', 4, 17, 5000, false, 100, 2},
          {'s', 4, 17, 5000, false, 100}},
         "afgs"},
        {"a short IPv6 UDP datagram stays behind its flow's fragments",
         {{'a', 6, 6, 40000, true, kBulk}, {'f', 6, 17, 5000, false, 1400, 1}, {'g', 6, 17, 5000, false, 100, 2},
          {'s', 6, 17, 5000, false, 100}},
         "afgs"},
        {"a UDP header cut short keeps its hosts' order",
         {{'u', 4, 17, 5000, false, 1400}, {'t', 4, 17, 0, false, 22}},
         "ut"},
        {"a ping still passes another protocol's fragments",
         {{'f', 4, 17, 5000, false, 1400, 1}, {'p', 4, 1, 0, false, 84}, {'g', 6, 17, 5000, false, 1400, 1},
          {'q', 6, 58, 0, false, 104}},
         "pqfg"},
    };
    for (const auto& c : cases) {
        TunReadAhead ahead(8, 4096);
        EXPECT_EQ(order(ahead, c.frames), c.expected) << c.name;
    }
}

TEST(TunReadAhead, FastLaneIsBounded) {
    // More short frames of distinct idle flows than the fast lane holds:
    // the later ones wait behind the bulk that came before them.
    const size_t fast = TunReadAhead::kFastSlots;
    std::vector<FrameSpec> frames = {{'A', 4, 6, 40000, true, kBulk}};
    std::string expected;
    for (size_t i = 0; i < fast + 2; ++i) {
        frames.push_back({char('a' + i), 4, 17, uint16_t(6000 + i), false, 100});
        if (i < fast) expected += char('a' + i);
    }
    expected += 'A';
    expected += char('a' + fast);
    expected += char('a' + fast + 1);
    TunReadAhead ahead(fast + 4, 4096);
    EXPECT_EQ(order(ahead, frames), expected);
}

TEST(TunReadAhead, SlotsBoundWhatIsHeldAndComeBackAfterUse) {
    TunReadAhead ahead(2, 4096);
    const Bytes b = frame({'a', 4, 6, 40000, true, kBulk});
    for (int i = 0; i < 2; ++i) {
        auto slot = ahead.freeSlot();
        ASSERT_GE(slot.size(), b.size());
        std::memcpy(slot.data(), b.data(), b.size());
        ahead.commit(b.size());
    }
    EXPECT_TRUE(ahead.freeSlot().empty());
    auto first = ahead.pop();
    ASSERT_EQ(first.size(), b.size());
    // The frame handed out is still in use: its slot is not offered yet.
    EXPECT_TRUE(ahead.freeSlot().empty());
    EXPECT_FALSE(ahead.pop().empty());
    EXPECT_FALSE(ahead.freeSlot().empty());
    EXPECT_TRUE(ahead.pop().empty());
    EXPECT_TRUE(ahead.empty());
}

TEST(TunReadAhead, FlowHashCoversAddressesProtocolAndPorts) {
    auto id = [](const FrameSpec& f) { return TunReadAhead::flowOf(frame(f)).id; };
    const Bytes tcp = frame({'a', 4, 6, 40000});
    EXPECT_EQ(TunReadAhead::flowOf(tcp).id, id({'b', 4, 6, 40000}));
    EXPECT_NE(TunReadAhead::flowOf(tcp).id, id({'a', 4, 6, 40001}));
    EXPECT_NE(TunReadAhead::flowOf(tcp).id, id({'a', 4, 17, 40000}));
    EXPECT_NE(TunReadAhead::flowOf(tcp).id, id({'a', 6, 6, 40000}));
    Bytes otherHost = tcp;
    otherHost[offload::kVnetHdrSize + 19] = 3;
    EXPECT_NE(TunReadAhead::flowOf(tcp).id, TunReadAhead::flowOf(otherHost).id);
    EXPECT_NE(TunReadAhead::flowOf(tcp).hosts, TunReadAhead::flowOf(otherHost).hosts);
    EXPECT_EQ(id({'x', 0}), 0u);
    EXPECT_EQ(TunReadAhead::flowOf(Bytes(offload::kVnetHdrSize, 0)).id, 0u);
    // Ports behind an IPv6 extension header are read too.
    for (int fragment : {0, 1, 2}) {
        const auto f = TunReadAhead::flowOf(frame({'f', 6, 17, 5000, false, 1400, fragment}));
        EXPECT_EQ(f.portless, fragment != 0) << fragment;
        EXPECT_EQ(f.hosts, TunReadAhead::flowOf(frame({'w', 6, 17, 5001, false, 100})).hosts) << fragment;
    }
    EXPECT_NE(id({'d', 6, 17, 5000}), id({'e', 6, 17, 5001}));
}

}  // namespace
}  // namespace velmora::wg
