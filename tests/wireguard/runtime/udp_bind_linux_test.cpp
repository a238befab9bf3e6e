// The Linux UDP bind over loopback: what a batch puts on the wire, seen
// by a plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/unique_fd.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::wg {
namespace {

// A plain IPv4 UDP socket on 127.0.0.1 that records what arrives.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 8 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        endpoint_ = *Endpoint::parse("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
    }
    const Endpoint& endpoint() const { return endpoint_; }
    int fd() const { return fd_.get(); }
    // The datagrams that arrive until none comes for 500 ms: their sizes
    // and their sources ("127.0.0.1:port").
    std::vector<size_t> sizes() {
        std::vector<size_t> out;
        for (const auto& [size, from] : arrivals()) out.push_back(size);
        return out;
    }
    std::vector<std::pair<size_t, std::string>> arrivals() {
        std::vector<std::pair<size_t, std::string>> out;
        std::vector<uint8_t> buf(70000);
        pollfd p{fd_.get(), POLLIN, 0};
        while (::poll(&p, 1, 500) == 1) {
            Endpoint from;
            from.len = sizeof from.addr;
            ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.addr), &from.len);
            if (n < 0) break;
            out.emplace_back(size_t(n), from.text());
        }
        return out;
    }

private:
    UniqueFd fd_;
    Endpoint endpoint_;
};

TEST(LinuxUdpBind, EveryDatagramLeavesOnceInOrderWhateverItsSize) {
    auto bind = createUdpBind();
    ASSERT_TRUE(bind->open(0, 0));
    Listener peer;
    // Runs of equal sizes (one GSO message each), datagrams above the GSO
    // message limit (each alone), and one above the UDP limit (dropped).
    struct Case {
        const char* name;
        std::vector<size_t> sent;
        std::vector<size_t> arrived;
        bool ok;
    } cases[] = {
        {"runs", {1452, 1452, 1452, 600, 32, 32}, {1452, 1452, 1452, 600, 32, 32}, true},
        {"above the GSO limit", {65072, 1452, 1452, 65001, 65001, 148}, {65072, 1452, 1452, 65001, 65001, 148}, true},
        {"first above the GSO limit", {65100}, {65100}, true},
        {"above the UDP limit", {1452, 65600, 1452}, {1452, 1452}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> storage;
        std::vector<std::span<const uint8_t>> datagrams;
        for (size_t size : c.sent) storage.emplace_back(size, uint8_t(0x42));
        for (const auto& d : storage) datagrams.emplace_back(d);
        auto status = bind->send(datagrams, peer.endpoint());
        EXPECT_EQ(bool(status), c.ok) << status.message();
        EXPECT_EQ(peer.sizes(), c.arrived);
    }
    bind->close();
}

// Sends `sizes` bytes of datagrams through `bind` to `to`.
Status sendSizes(UdpBind& bind, std::vector<size_t> sizes, const Endpoint& to) {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::span<const uint8_t>> datagrams;
    for (size_t size : sizes) storage.emplace_back(size, uint8_t(0x17));
    for (const auto& d : storage) datagrams.emplace_back(d);
    return bind.send(datagrams, to);
}

TEST(LinuxUdpBind, RepliesLeaveFromTheAddressThePeerUsed) {
    // All of 127/8 is local: the peer writes to 127.0.0.5, and every reply,
    // single or in a GSO run, comes from 127.0.0.5, not from 127.0.0.1.
    auto bind = createUdpBind();
    auto port = bind->open(0, 0);
    ASSERT_TRUE(port);
    Listener peer;
    const std::string local = "127.0.0.5:" + std::to_string(port.value());
    auto target = *Endpoint::parse(local);
    ASSERT_EQ(::sendto(peer.fd(), "hello", 5, 0, reinterpret_cast<const sockaddr*>(&target.addr), target.len), 5);

    std::vector<uint8_t> storage(65536);
    std::vector<std::span<uint8_t>> bufs{storage};
    std::vector<size_t> sizes(1);
    std::vector<Endpoint> from(1);
    std::vector<uint16_t> segments(1);
    auto n = bind->receive(bufs, sizes, from, segments);
    ASSERT_TRUE(n && n.value() == 1);
    EXPECT_EQ(from[0].text(), peer.endpoint().text());
    ASSERT_EQ(from[0].local.family, AF_INET);

    for (const auto& batch : std::vector<std::vector<size_t>>{{148}, {1452, 1452, 1452, 700}}) {
        ASSERT_TRUE(sendSizes(*bind, batch, from[0]));
        auto arrivals = peer.arrivals();
        ASSERT_EQ(arrivals.size(), batch.size());
        for (const auto& [size, source] : arrivals) EXPECT_EQ(source, local) << size;
    }
    bind->close();
}

TEST(LinuxUdpBind, ALocalAddressThatIsGoneGivesWayToTheRoutedOne) {
    // 192.0.2.77 (documentation range) is no address of this host: the send
    // is refused from it and goes from the address routing picks instead,
    // now and for the sends after it.
    auto bind = createUdpBind();
    ASSERT_TRUE(bind->open(0, 0));
    Listener peer;
    Endpoint to = peer.endpoint();
    to.local.family = AF_INET;
    to.local.bytes = {192, 0, 2, 77};
    for (const auto& batch : std::vector<std::vector<size_t>>{{148}, {1452, 1452, 700}, {92}}) {
        auto status = sendSizes(*bind, batch, to);
        EXPECT_TRUE(status) << status.message();
        auto arrivals = peer.arrivals();
        ASSERT_EQ(arrivals.size(), batch.size());
        for (const auto& [size, source] : arrivals) EXPECT_TRUE(source.starts_with("127.0.0.1:")) << source;
    }
    bind->close();
}

}  // namespace
}  // namespace velmora::wg
