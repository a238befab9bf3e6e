// poll() across interruptions by signals.
#pragma once

#include <poll.h>

namespace velmora {

// poll() started again when a signal interrupts it (EINTR) and on nothing
// else; a finite timeout (milliseconds) is kept as a deadline across the
// restarts. The number of ready descriptors, 0 on timeout, or -1 with errno
// set for a real failure: the caller handles that rather than loop on it.
int pollRetry(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace velmora
