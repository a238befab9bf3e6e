// Reading a descriptor or a small file whole, across partial reads and
// interrupted calls, without streams (a stream sets up the C++ locale,
// which maps a good part of libstdc++ into a process that stays up).
#pragma once

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace velmora {

// Appends what `fd` gives until its end to `out`; stops once `out` holds
// more than `limit` bytes (the caller sees the size). False when a read
// fails (errno tells why). The scratch buffer is wiped, as `out` may be a
// SecretText.
template <class Text>
bool readAll(int fd, Text& out, size_t limit) {
    char buffer[4096];
    bool ok = true;
    while (out.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    const int saved = errno;
    explicit_bzero(buffer, sizeof buffer);
    errno = saved;
    return ok;
}

// The whole of a small file, read through a symbolic link; nothing when it
// cannot be opened or read, or holds more than `limit` bytes.
inline std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    if (!readAll(fd.get(), text, limit) || text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace velmora
