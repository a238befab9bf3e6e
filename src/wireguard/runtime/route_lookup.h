// Which interface the kernel routes a destination through, asked over
// rtnetlink (RTM_GETROUTE, as `ip route get` does), with the fwmark the
// device's sockets carry so that policy routing answers as for them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace velmora::wg {

// The output interface's index; nothing when there is no route or the
// kernel could not be asked.
std::optional<uint32_t> routedInterface(const sockaddr_storage& destination, uint32_t mark);

}  // namespace velmora::wg
