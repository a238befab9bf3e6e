// Writing a whole buffer to a descriptor, across partial writes and
// interrupted calls.
#pragma once

#include <string_view>

namespace velmora {

// Writes all of `text` to `fd` with write(); false when a write fails (for
// another reason than EINTR) or writes nothing.
bool writeAll(int fd, std::string_view text);

// The same on a connected socket with send(MSG_NOSIGNAL): a peer that went
// away gives false instead of SIGPIPE.
bool sendAll(int fd, std::string_view text);

}  // namespace velmora
