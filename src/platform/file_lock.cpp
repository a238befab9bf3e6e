/*
 * Takes an exclusive flock without waiting, on a file it opens or on a descriptor inherited across
 * an exec, and ties it to the descriptor a FileLock owns. Both ways in check the file before
 * locking it and tell a lock held elsewhere from a system error. keepAcrossExec in the old program
 * pairs with adopt in the new one.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"
#include "platform/write_all.h"

namespace velmora {
namespace {

Status lockWithoutWaiting(int fd, const std::string& path, bool* busy) {
    *busy = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            *busy = true;
            return {};
        }
        return sysError("cannot lock " + path);
    }
}

}  // namespace

// A flock belongs to the open file description, so a second call for the same path finds the lock
// busy even within one process.
Result<std::optional<FileLock>> FileLock::tryTake(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return sysError("cannot open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sysError("cannot inspect " + path);
    if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
    bool busy = false;
    if (Status locked = lockWithoutWaiting(fd.get(), path, &busy); !locked) return locked.error();
    if (busy) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<FileLock> FileLock::adopt(int fd, const std::string& path) {
    UniqueFd owned(fd);
    struct stat held {};
    struct stat named {};
    if (::fstat(owned.get(), &held) != 0) return sysError("cannot inspect the lock's descriptor");
    // With lstat a symbolic link now at the path is compared as itself and does not match; a file
    // replaced since then fails the comparison too.
    if (::lstat(path.c_str(), &named) != 0) return sysError("cannot inspect " + path);
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || !S_ISREG(held.st_mode))
        return Error("the descriptor handed over is not the lock " + path);
    if (::fcntl(owned.get(), F_SETFD, FD_CLOEXEC) != 0) return sysError("cannot keep the lock " + path);
    bool busy = false;
    if (Status locked = lockWithoutWaiting(owned.get(), path, &busy); !locked) return locked.error();
    if (busy) return Error(path + " is held by another process");
    return FileLock(std::move(owned));
}

Status FileLock::replaceContent(std::string_view text) const {
    if (::ftruncate(fd_.get(), 0) != 0) return sysError("cannot write the lock file");
    // Truncating leaves the offset alone: after 5 bytes written earlier, the new text would
    // otherwise start behind 5 zero bytes.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return sysError("cannot write the lock file");
    if (!writeAll(fd_.get(), text)) return sysError("cannot write the lock file");
    return {};
}

Status FileLock::keepAcrossExec() const {
    if (::fcntl(fd_.get(), F_SETFD, 0) != 0) return sysError("cannot hand over the lock");
    return {};
}

}  // namespace velmora
