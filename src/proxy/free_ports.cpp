#include "proxy/free_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace velmora::proxy {
namespace {

bool canListen(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // The engine's listeners use SO_REUSEADDR; probing the same way counts
    // a port whose old connections linger in TIME_WAIT as free, as it is.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // On Linux, SO_REUSEADDR lets two sockets bind one port while neither listens, so only listen
    // settles the matter.
    return ::listen(fd.get(), 1) == 0;
}

}  // namespace

Result<std::vector<int>> getFindFreePorts(int start, int end, int count) {
    std::vector<int> ports;
    for (int port = start; port <= end && static_cast<int>(ports.size()) < count; ++port) {
        // Without this, the 16-bit cast in the probe would wrap 65537 to port 1.
        if (port < 1 || port > 65535) continue;
        if (canListen(port)) ports.push_back(port);
    }
    // A count of zero or less skips the loop and gives an empty list, not an error.
    if (static_cast<int>(ports.size()) < count)
        return Error(fmt::format("найдено только {} свободных портов, требуется {}", ports.size(), count));
    return ports;
}

std::optional<int> firstFreePort(int start, int end, const std::set<int>& taken) {
    // The range is clamped first: 0 to 70000 is searched as 1 to 65535.
    for (int port = std::max(start, 1); port <= std::min(end, 65535); ++port)
        if (!taken.contains(port) && canListen(port)) return port;
    return std::nullopt;
}

}  // namespace velmora::proxy
