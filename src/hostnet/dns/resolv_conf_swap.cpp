#include "hostnet/dns/resolv_conf_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/logger.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace velmora::hostnet {
namespace {

constexpr std::string_view kMarker = "# Written by velmora-cli while its tunnel runs; the original is kept in ";

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Beside the file, so the rename stays on one file system.
std::string scratchPathFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return directoryOf(path) + "/." + base + ".velmora-new";
}

// Makes renames and links in the directory durable.
void syncDirectory(const std::string& path) {
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// The bytes of a regular file that is not a link; an error otherwise.
Result<std::string> readRegular(const std::string& path, struct stat* st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysError("cannot read " + path);
    if (::fstat(fd.get(), st) != 0) return sysError("cannot read " + path);
    if (!S_ISREG(st->st_mode)) return Error(path + " is not a regular file");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("cannot read " + path);
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// A new file of mode 0644 holding `text`, synced; its identity in `st`.
Status writeScratch(const std::string& path, const std::string& text, struct stat* st) {
    ::unlink(path.c_str());  // a scratch file a killed run left
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return sysError("cannot create " + path);
    Status result;
    size_t done = 0;
    while (result && done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = sysError("cannot write " + path);
        else done += static_cast<size_t>(n);
    }
    // The umask must not narrow it: every user's lookups read the file.
    if (result && ::fchmod(fd.get(), 0644) != 0) result = sysError("cannot set the mode of " + path);
    if (result && ::fsync(fd.get()) != 0) result = sysError("cannot write " + path);
    if (result && ::fstat(fd.get(), st) != 0) result = sysError("cannot read " + path);
    if (!result) ::unlink(path.c_str());
    return result;
}

}  // namespace

std::string tunnelResolvConfText(const std::vector<std::string>& servers, const ResolvConfPaths& paths) {
    std::string text = std::string(kMarker) + paths.saved + "\n";
    for (const std::string& server : servers) text += "nameserver " + server + "\n";
    return text;
}

bool isTunnelResolvConf(std::string_view text) {
    if (text.substr(0, kMarker.size()) != kMarker) return false;
    size_t start = text.find('\n');
    if (start == std::string_view::npos) return false;
    for (++start; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return false;
        if (text.substr(start, 11) != "nameserver ") return false;
        start = end + 1;
    }
    return true;
}

std::vector<std::string> nameServersIn(std::string_view text) {
    std::vector<std::string> servers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        constexpr std::string_view key = "nameserver";
        if (line.substr(0, key.size()) != key || line.size() == key.size()) continue;
        line.remove_prefix(key.size());
        if (line.front() != ' ' && line.front() != '\t') continue;
        const size_t from = line.find_first_not_of(" \t");
        if (from == std::string_view::npos) continue;
        const size_t to = line.find_first_of(" \t\r#;", from);
        servers.emplace_back(line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    }
    return servers;
}

Result<ResolvConfSwap> ResolvConfSwap::apply(const ResolvConfPaths& paths, const std::vector<std::string>& servers) {
    struct stat original {};
    if (::lstat(paths.file.c_str(), &original) != 0) {
        if (errno == ENOENT) return Error(paths.file + " does not exist, so there is no original to keep");
        return sysError("cannot inspect " + paths.file);
    }
    const std::string text = tunnelResolvConfText(servers, paths);
    const std::string scratch = scratchPathFor(paths.file);
    struct stat written {};
    if (Status st = writeScratch(scratch, text, &written); !st) return st.error();

    // A second name for the original (not followed when it is a link).
    if (::linkat(AT_FDCWD, paths.file.c_str(), AT_FDCWD, paths.saved.c_str(), 0) != 0) {
        const std::string why = errno == EEXIST ? paths.saved + " already exists (an original an earlier run kept)"
                                                : sysError("cannot keep the original as " + paths.saved).message();
        ::unlink(scratch.c_str());
        return Error(why);
    }
    if (::rename(scratch.c_str(), paths.file.c_str()) != 0) {
        const std::string why = sysError("cannot replace " + paths.file).message();
        ::unlink(paths.saved.c_str());
        ::unlink(scratch.c_str());
        return Error(why);
    }
    syncDirectory(paths.file);
    return ResolvConfSwap(paths, text, written.st_dev, written.st_ino);
}

ResolvConfSwap::ResolvConfSwap(ResolvConfSwap&& other) noexcept
    : paths_(std::move(other.paths_)),
      written_(std::move(other.written_)),
      dev_(other.dev_),
      ino_(other.ino_),
      active_(std::exchange(other.active_, false)) {}

ResolvConfSwap::~ResolvConfSwap() {
    if (Status st = restore(); !st) log::line(st.message());
}

Status ResolvConfSwap::restore() {
    if (!std::exchange(active_, false)) return {};
    struct stat now {};
    auto current = readRegular(paths_.file, &now);
    const bool unchanged = current && now.st_dev == dev_ && now.st_ino == ino_ && current.value() == written_;
    if (!unchanged) {
        return Error("Left " + paths_.file + " as it is: it changed while the tunnel ran; the original is kept in " +
                     paths_.saved);
    }
    if (::rename(paths_.saved.c_str(), paths_.file.c_str()) != 0)
        return sysError("Failed to restore " + paths_.file + " from " + paths_.saved);
    syncDirectory(paths_.file);
    return {};
}

Result<Recovery> recoverResolvConf(const ResolvConfPaths& paths) {
    ::unlink(scratchPathFor(paths.file).c_str());
    struct stat saved {};
    if (::lstat(paths.saved.c_str(), &saved) != 0) {
        if (errno == ENOENT) return Recovery::NothingLeft;
        return sysError("Failed to inspect " + paths.saved);
    }
    struct stat now {};
    auto current = readRegular(paths.file, &now);
    if (!current || !isTunnelResolvConf(current.value())) {
        return Error("Left " + paths.file + " as it is: it changed after an earlier run set the tunnel's DNS; " +
                     "that run's original is kept in " + paths.saved);
    }
    if (::rename(paths.saved.c_str(), paths.file.c_str()) != 0)
        return sysError("Failed to restore " + paths.file + " from " + paths.saved);
    syncDirectory(paths.file);
    return Recovery::Restored;
}

}  // namespace velmora::hostnet
