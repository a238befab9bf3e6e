// An exclusive lock on a file (flock), held for as long as its open
// descriptor lives, in this process or, handed over across an exec, in
// the program that replaces it. The kernel drops it when the last
// descriptor closes, so a killed holder never leaves it behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora {

class FileLock {
public:
    // Opens (creating with `mode`) `path`, which must be a regular file and
    // no symbolic link, and locks it without waiting. Nothing when another
    // open descriptor holds the lock.
    static Result<std::optional<FileLock>> tryTake(const std::string& path, mode_t mode);

    // Takes over descriptor `fd` (one this program's predecessor held,
    // kept open across the exec): it must be the file at `path`, and its
    // lock is taken again without waiting (a no-op when it is still held).
    // The descriptor is closed on exec from here on.
    static Result<FileLock> adopt(int fd, const std::string& path);

    int fd() const { return fd_.get(); }

    // Replaces the file's content with `text` (the lock stays).
    Status replaceContent(std::string_view text) const;

    // Leaves the descriptor open across the next exec, for adopt() in the
    // program that replaces this one.
    Status keepAcrossExec() const;

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace velmora
