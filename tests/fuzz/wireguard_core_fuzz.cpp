// libFuzzer target for the WireGuard core's outside inputs: UAPI "set"
// bodies, datagrams from the network (alone or as a receive batch) and
// packets from the TUN device; handshake messages also as the handshake
// queue hands them over, with a backlog.
// The first byte picks the input; the rest is fed to a configured device
// (UAPI set bodies go to an empty one).
// Nothing may crash, leak or grow without bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wireguard/core/core.h"

namespace {

using velmora::wg::Core;
using velmora::wg::CoreEvents;
using velmora::wg::Endpoint;
using velmora::wg::LogLevel;
using velmora::wg::PacketSink;

class Sink : public CoreEvents, public PacketSink {
public:
    void sendUdp(std::span<const uint8_t>, const Endpoint&) override {}
    void writeTun(std::span<const uint8_t>) override {}
    void log(LogLevel, std::string_view) override {}
    void bindChanged(uint16_t listenPort, uint32_t) override { port = listenPort; }
    uint16_t port = 0;
};

// A device with one peer, so datagrams and packets reach the real paths.
constexpr std::string_view kConfig =
    "private_key=a8dd1bd0b58b3fd5c7e7e3a7c1d3e9a4b1c2d3e4f5061728394a5b6c7d8e9f60\n"
    "listen_port=51820\n"
    "public_key=e6f1a3c2b4d5968778695a4b3c2d1e0f112233445566778899aabbccddeeff00\n"
    "endpoint=192.0.2.1:51820\n"
    "allowed_ip=10.0.0.0/8\n"
    "allowed_ip=fd00::/64\n";

// The fixed configuration must apply; otherwise the packet paths would be
// fuzzed against an empty device without anyone noticing.
void configure(Core& core, Sink& sink, velmora::wg::TimePoint now) {
    if (core.uapiSet(kConfig, now, sink) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Sink sink;
    Core core(sink);
    const auto now = velmora::wg::Clock::now();
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            core.uapiSet(rest, now, sink);
            core.uapiGet();
            break;
        case 1: {
            configure(core, sink, now);
            std::vector<uint8_t> datagram(data + 1, data + size);
            auto from = Endpoint::parse("192.0.2.1:51820");
            core.onUdpDatagram(datagram, *from, now, sink);
            core.onTimer(now + std::chrono::seconds(6), sink);
            break;
        }
        case 3: {
            // A receive batch: datagrams of up to 255 bytes, each after its
            // length byte, from two sources.
            configure(core, sink, now);
            std::vector<uint8_t> bytes(data + 1, data + size);
            const Endpoint sources[] = {*Endpoint::parse("192.0.2.1:51820"), *Endpoint::parse("[2001:db8::1]:51820")};
            std::vector<Core::Received> batch;
            for (size_t at = 0; at < bytes.size();) {
                const size_t length = std::min<size_t>(bytes[at], bytes.size() - at - 1);
                batch.push_back({std::span<uint8_t>(bytes.data() + at + 1, length), &sources[batch.size() % 2]});
                at += 1 + length;
            }
            // As the device hands them over: handshake messages one at a
            // time from its queue, with a backlog the input chooses, the
            // rest as a batch.
            std::vector<Core::Received> rest;
            for (const auto& r : batch) {
                if (!Core::isHandshakeMessage(r.bytes)) {
                    rest.push_back(r);
                    continue;
                }
                const velmora::wg::HandshakeBacklog backlog{batch.size() * 8, std::chrono::milliseconds(r.bytes[4])};
                core.onHandshakeMessage(r.bytes, *r.from, backlog, now, sink);
            }
            core.onUdpDatagrams(rest, now, sink);
            core.onTimer(now + std::chrono::seconds(6), sink);
            break;
        }
        default: {
            configure(core, sink, now);
            core.onTunPacket(std::span<const uint8_t>(data + 1, size - 1), now, sink);
            core.onTimer(now + std::chrono::seconds(6), sink);
            break;
        }
    }
    return 0;
}
