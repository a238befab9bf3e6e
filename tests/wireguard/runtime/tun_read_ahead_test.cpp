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
    } else if (f.version == 6) {
        p[0] = 0x60, p[6] = f.proto, p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2, l4 = 40;
    }
    if (l4) {
        p[l4] = uint8_t(f.srcPort >> 8), p[l4 + 1] = uint8_t(f.srcPort), p[l4 + 2] = 0x14, p[l4 + 3] = 0x51;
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
    const Bytes tcp = frame({'a', 4, 6, 40000});
    EXPECT_EQ(TunReadAhead::flowOf(tcp), TunReadAhead::flowOf(frame({'b', 4, 6, 40000})));
    EXPECT_NE(TunReadAhead::flowOf(tcp), TunReadAhead::flowOf(frame({'a', 4, 6, 40001})));
    EXPECT_NE(TunReadAhead::flowOf(tcp), TunReadAhead::flowOf(frame({'a', 4, 17, 40000})));
    EXPECT_NE(TunReadAhead::flowOf(tcp), TunReadAhead::flowOf(frame({'a', 6, 6, 40000})));
    Bytes otherHost = tcp;
    otherHost[offload::kVnetHdrSize + 19] = 3;
    EXPECT_NE(TunReadAhead::flowOf(tcp), TunReadAhead::flowOf(otherHost));
    EXPECT_EQ(TunReadAhead::flowOf(frame({'x', 0})), 0u);
    EXPECT_EQ(TunReadAhead::flowOf(Bytes(offload::kVnetHdrSize, 0)), 0u);
}

}  // namespace
}  // namespace velmora::wg
