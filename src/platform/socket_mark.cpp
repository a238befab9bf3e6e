#include "platform/socket_mark.h"

#include <sys/socket.h>

namespace velmora {

void markServiceSocket(int fd) {
    const uint32_t mark = kServiceCallMark;
    // A refusal (no privilege) leaves the socket as any other program's.
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace velmora
