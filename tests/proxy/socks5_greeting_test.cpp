// What the health check's SOCKS5 client sends: one method (no
// authentication) and the target as a domain name, resolved by the proxy.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "proxy/health_check.h"

namespace velmora::proxy {
namespace {

// recv() may deliver fewer bytes than asked for, so this repeats until `n` have arrived. False
// means that the peer closed or an error came first, and `out` may then be partly filled.
bool readExactly(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A thread plays the proxy for one connection and records what the client sends, while the test's
// own thread makes the request.
TEST(Socks5Client, OffersOnlyNoAuthenticationAndSendsTheHostNameToTheProxy) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the kernel picks a free one and getsockname() reads it back.
    // Listening before the thread starts lets the client connect even if accept() has not run yet.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);

    std::vector<uint8_t> greeting(3), request;
    std::thread proxy([&] {
        UniqueFd c(::accept(listener.get(), nullptr, nullptr));
        if (!readExactly(c.get(), greeting.data(), greeting.size())) return;
        const uint8_t chosen[] = {5, 0};
        ::send(c.get(), chosen, sizeof chosen, MSG_NOSIGNAL);
        // Version, command, reserved byte, address type and, for a domain name, its length.
        uint8_t head[5];
        if (!readExactly(c.get(), head, sizeof head)) return;
        request.assign(head, head + 5);
        // The name plus two port bytes: 17 + 2 = 19 for this host.
        std::vector<uint8_t> rest(head[4] + 2u);
        if (head[3] == 3 && readExactly(c.get(), rest.data(), rest.size()))
            request.insert(request.end(), rest.begin(), rest.end());
        const uint8_t refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};  // connection refused
        ::send(c.get(), refused, sizeof refused, MSG_NOSIGNAL);
    });
    auto got = GetUrlThroughSocks5Proxy("http://echo.velmora.test:8080/",
                                        "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    // `greeting` and `request` are written by the thread, so they may be read only after the join.
    proxy.join();

    ASSERT_FALSE(got);
    // rfind() with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(got.message().rfind("не удалось выполнить запрос: ", 0), 0u) << got.message();
    EXPECT_EQ(greeting, (std::vector<uint8_t>{5, 1, 0}));
    const std::string host = "echo.velmora.test";
    // CONNECT, a domain name (type 3) of its length, the name, port 8080.
    const std::string expected = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + "\x1f\x90";
    EXPECT_EQ(std::string(request.begin(), request.end()), expected);
}

}  // namespace
}  // namespace velmora::proxy
