/*
 * Both functions run one loop that hands the unsent rest to the given system call until nothing is
 * left. Empty text succeeds without a call.
 */
#include "platform/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

template <class Write>
bool writeEverything(std::string_view text, Write write) {
    while (!text.empty()) {
        ssize_t n = write(text);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure, since retrying could loop forever; earlier bytes may already be
        // written.
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool writeAll(int fd, std::string_view text) {
    return writeEverything(text, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool sendAll(int fd, std::string_view text) {
    return writeEverything(text,
                           [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace velmora
