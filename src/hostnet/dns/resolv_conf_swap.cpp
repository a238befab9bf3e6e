#include "hostnet/dns/resolv_conf_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/logger.h"
#include "platform/path_text.h"
#include "platform/read_all.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace velmora::hostnet {
namespace {

constexpr std::string_view kMarker = "# Written by velmora-cli while its tunnel runs; the original is kept in ";

// Beside the file, so the renames stay on one file system: the new file
// before it replaces the path, and the second name of a newcomer before it
// replaces the saved original.
std::string hiddenPathFor(const std::string& path, std::string_view suffix) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return directoryOf(path) + "/." + base + std::string(suffix);
}
std::string scratchPathFor(const std::string& path) { return hiddenPathFor(path, ".velmora-new"); }
std::string keptPathFor(const std::string& path) { return hiddenPathFor(path, ".velmora-kept"); }

// Makes renames and links in the directory durable.
void syncDirectory(const std::string& path) {
    UniqueFd dir(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// Far more than any resolver configuration holds; a larger file is not
// read into memory.
constexpr size_t kMostResolvConfBytes = 1 << 20;

// The bytes of a regular file that is not a link; an error otherwise.
Result<std::string> readRegular(const std::string& path, struct stat* st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysError("cannot read " + path);
    if (::fstat(fd.get(), st) != 0) return sysError("cannot read " + path);
    if (!S_ISREG(st->st_mode)) return Error(path + " is not a regular file");
    std::string text;
    if (!readAll(fd.get(), text, kMostResolvConfBytes)) return sysError("cannot read " + path);
    if (text.size() > kMostResolvConfBytes) return Error(path + " is larger than a resolver configuration can be");
    return text;
}

// A new file of mode 0644 holding `text`, synced; its identity in `st`.
Status writeScratch(const std::string& path, const std::string& text, struct stat* st) {
    ::unlink(path.c_str());  // a scratch file a killed run left
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return sysError("cannot create " + path);
    Status result;
    if (!writeAll(fd.get(), text)) result = sysError("cannot write " + path);
    // The umask must not narrow it: every user's lookups read the file.
    if (result && ::fchmod(fd.get(), 0644) != 0) result = sysError("cannot set the mode of " + path);
    if (result && ::fsync(fd.get()) != 0) result = sysError("cannot write " + path);
    if (result && ::fstat(fd.get(), st) != 0) result = sysError("cannot read " + path);
    if (!result) ::unlink(path.c_str());
    return result;
}

// What is at the path now.
enum class Found { Ours, Missing, MachineFile };

// A file this program wrote (its marker and name servers only), none, or
// anything else: a file, a link or text of another program's.
Result<Found> examine(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Found::Missing;
        return sysError("cannot inspect " + path);
    }
    if (!S_ISREG(st.st_mode)) return Found::MachineFile;
    auto text = readRegular(path, &st);
    if (!text) return text.error();
    return isTunnelResolvConf(text.value()) ? Found::Ours : Found::MachineFile;
}

// Moves `saved` to "<saved>.<local date and time>", never over a file;
// the new name.
Result<std::string> setAside(const std::string& saved) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = saved + "." + stamp + (attempt == 0 ? "" : "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, saved.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncDirectory(saved);
            return target;
        }
        if (errno != EEXIST) return sysError("cannot move " + saved + " aside");
    }
    return Error("cannot move " + saved + " aside: every dated name is taken");
}

// Puts `saved` back at `file` (one rename).
Status putBack(const ResolvConfPaths& paths) {
    if (::rename(paths.saved.c_str(), paths.file.c_str()) != 0)
        return sysError("Failed to restore " + paths.file + " from " + paths.saved);
    syncDirectory(paths.file);
    return {};
}

// Writes `text` beside the file and renames it over the path, so the path
// always names a complete file.
Status replaceWith(const std::string& path, const std::string& text) {
    const std::string scratch = scratchPathFor(path);
    struct stat written {};
    if (Status st = writeScratch(scratch, text, &written); !st) return st;
    if (::rename(scratch.c_str(), path.c_str()) != 0) {
        Error why = sysError("cannot replace " + path);
        ::unlink(scratch.c_str());
        return why;
    }
    syncDirectory(path);
    return {};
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
    return ResolvConfSwap(paths, text);
}

ResolvConfSwap::ResolvConfSwap(ResolvConfSwap&& other) noexcept
    : paths_(std::move(other.paths_)), written_(std::move(other.written_)), active_(std::exchange(other.active_, false)) {}

ResolvConfSwap::~ResolvConfSwap() {
    if (Status st = restore(); !st) log::line(st.message());
}

Status ResolvConfSwap::restore() {
    if (!std::exchange(active_, false)) return {};
    auto found = examine(paths_.file);
    if (!found) return found.error();
    if (found.value() != Found::MachineFile) return putBack(paths_);
    // Replaced after the last look: the newcomer is the machine's newest.
    auto aside = setAside(paths_.saved);
    if (!aside) return aside.error();
    return Error("Kept " + paths_.file + " as another program replaced it while the tunnel ran; the original " +
                 "from before the tunnel is now " + aside.value());
}

Result<ResolvConfSwap::Kept> ResolvConfSwap::keepReplacement() {
    if (!active_) return Kept::Nothing;
    auto found = examine(paths_.file);
    if (!found) return found.error();
    if (found.value() == Found::Ours) return Kept::Nothing;
    if (found.value() == Found::MachineFile) {
        // The newcomer under a second name, which then replaces the saved
        // original: killed in between, both names are one file, which the
        // next start's recovery tells apart.
        const std::string kept = keptPathFor(paths_.file);
        ::unlink(kept.c_str());
        if (::linkat(AT_FDCWD, paths_.file.c_str(), AT_FDCWD, kept.c_str(), 0) != 0)
            return sysError("cannot keep the new " + paths_.file);
        if (::rename(kept.c_str(), paths_.saved.c_str()) != 0) {
            Error why = sysError("cannot keep the new " + paths_.file + " as " + paths_.saved);
            ::unlink(kept.c_str());
            return why;
        }
    }
    if (Status st = replaceWith(paths_.file, written_); !st) return st.error();
    return found.value() == Found::MachineFile ? Kept::Newcomer : Kept::PutBack;
}

Result<Recovery> recoverResolvConf(const ResolvConfPaths& paths, std::string* setAsidePath) {
    ::unlink(scratchPathFor(paths.file).c_str());
    ::unlink(keptPathFor(paths.file).c_str());
    struct stat saved {};
    if (::lstat(paths.saved.c_str(), &saved) != 0) {
        if (errno == ENOENT) return Recovery::NothingLeft;
        return sysError("Failed to inspect " + paths.saved);
    }
    struct stat now {};
    if (::lstat(paths.file.c_str(), &now) == 0 && now.st_dev == saved.st_dev && now.st_ino == saved.st_ino) {
        // Killed before the file was replaced: the path still names the
        // original, and the second name is all that is left of the swap.
        if (::unlink(paths.saved.c_str()) != 0) return sysError("Failed to remove " + paths.saved);
        syncDirectory(paths.saved);
        return Recovery::SecondNameDropped;
    }
    auto found = examine(paths.file);
    if (!found) return found.error();
    if (found.value() != Found::MachineFile) {
        if (Status st = putBack(paths); !st) return st.error();
        return Recovery::Restored;
    }
    // The machine has moved on since that run: the saved original is stale.
    auto aside = setAside(paths.saved);
    if (!aside) return aside.error();
    if (setAsidePath) *setAsidePath = aside.value();
    return Recovery::StaleSetAside;
}

}  // namespace velmora::hostnet
