// The mark this program puts on its own sockets to the service (DNS over
// TLS, HTTPS), so the kill switch's table lets them pass while everything
// else outside the tunnel is dropped.
#pragma once

#include <cstdint>

namespace velmora {

// "velm" in ASCII: far from the small numbers and the 0xca6c that other
// tools use for their policy routing.
inline constexpr uint32_t kServiceCallMark = 0x76656c6d;

// Sets kServiceCallMark on `fd`. Needs CAP_NET_ADMIN; without it the socket
// stays unmarked, which only matters while a kill switch is in place, and
// then only root may lift or take it over anyway.
void markServiceSocket(int fd);

}  // namespace velmora
