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
    // The sizes of the datagrams that arrive until none comes for 500 ms.
    std::vector<size_t> sizes() {
        std::vector<size_t> out;
        std::vector<uint8_t> buf(70000);
        pollfd p{fd_.get(), POLLIN, 0};
        while (::poll(&p, 1, 500) == 1) {
            ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n < 0) break;
            out.push_back(size_t(n));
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

}  // namespace
}  // namespace velmora::wg
