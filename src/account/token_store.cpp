// The token file: "<home>/.velmora-config.json", a JSON object whose member
// "token" holds the device's token. It holds a credential, so it is written
// with mode 0600 through a temporary file and a rename: a crash never
// leaves a half-written or world-readable token behind. A symbolic link at
// its path is never followed, in either direction: a run as root must not
// read another file into the token header or write through a planted link.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "account/config.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

constexpr const char* kFileName = ".velmora-config.json";
// A token file is a few hundred bytes; anything this large is not ours.
constexpr off_t kMaxFileSize = 1 << 20;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The process-wide store: members read from the file earlier in this run
// (names in lower case) and the token last set, which wins over the file.
struct Store {
    nlohmann::json members = nlohmann::json::object();
    std::optional<std::string> token;
};

Store& store() {
    static Store s;
    return s;
}

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Error("error getting user home dir: $HOME is not defined");
    return std::string(home);
}

Error symlinkRefused(const std::string& path) {
    return Error(path + " is a symbolic link; it is not followed");
}

Result<std::string> readSmallFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return symlinkRefused(path);
        return Error("open " + path + ": " + errnoText(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) return Error("read " + path + ": is a directory");
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    if (st.st_size > kMaxFileSize) return Error("read " + path + ": file larger than 1 MiB");
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("read " + path + ": " + errnoText(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > static_cast<size_t>(kMaxFileSize)) return Error("read " + path + ": file larger than 1 MiB");
    }
    return data;
}

// The owner a file written into `dir` should have: when root writes into a
// directory that belongs to another user (sudo with HOME kept), that user
// and their primary group, so their own runs can still read it.
std::optional<std::pair<uid_t, gid_t>> ownerFor(const std::string& dir) {
    if (::geteuid() != 0) return std::nullopt;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
    gid_t gid = st.st_gid;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) gid = pw.pw_gid;
    return std::make_pair(st.st_uid, gid);
}

Status writeAtomically(const std::string& dir, const std::string& path, const std::string& content) {
    std::string tmp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mkostemp creates with mode 0600
    if (!fd) return Error("open " + tmp + ": " + errnoText(errno));
    auto fail = [&](const std::string& what) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Status(Error(what + ": " + errnoText(err)));
    };
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + tmp);
        }
        off += static_cast<size_t>(n);
    }
    if (auto owner = ownerFor(dir); owner && ::fchown(fd.get(), owner->first, owner->second) != 0)
        return fail("chown " + tmp);
    if (::fsync(fd.get()) != 0) return fail("sync " + tmp);
    fd.reset();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        ::unlink(tmp.c_str());
        if (S_ISLNK(st.st_mode)) return symlinkRefused(path);
        return Error("open " + path + ": is a directory");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " to " + path);
    // The rename is durable only once the directory that holds it is.
    // Some file systems cannot sync a directory (EINVAL, ENOTSUP): the
    // token is saved all the same, as well as they can keep it.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || (::fsync(dirFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP))
        return Error("sync " + dir + ": " + errnoText(errno));
    return {};
}

}  // namespace

Status config::saveToken() {
    Store& s = store();
    auto home = homeDir();
    if (!home) return home.error();
    nlohmann::json out = s.members;
    out["token"] = Token;
    std::string text;
    try {
        text = out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("error saving token: ") + e.what());
    }
    if (auto st = writeAtomically(home.value(), home.value() + "/" + kFileName, text); !st)
        return Error("error saving token: " + st.message());
    // Only a token that reached the file serves later in the run.
    s.token = Token;
    return {};
}

Status config::loadToken() {
    Store& s = store();
    auto home = homeDir();
    if (!home) return home.error();
    std::string path = home.value() + "/" + kFileName;
    auto data = readSmallFile(path);
    if (!data) return Error("error loading token: " + data.message());

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(data.value());
    } catch (const nlohmann::json::exception& e) {
        return Error("error loading token: " + path + " is not valid JSON");
    }
    if (!doc.is_object()) return Error("error loading token: " + path + " does not hold a JSON object");

    // "token" without regard to case; an exact match wins.
    const nlohmann::json* found = nullptr;
    nlohmann::json members = nlohmann::json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        members[lower(it.key())] = it.value();
        if (it.key() == "token") found = &it.value();
        else if (found == nullptr && lower(it.key()) == "token") found = &it.value();
    }
    if (found != nullptr && !found->is_string())
        return Error("error loading token: the member \"token\" of " + path + " is not a string");

    s.members = std::move(members);
    if (s.token) Token = *s.token;
    else Token = found != nullptr ? found->get<std::string>() : std::string();
    return {};
}

}  // namespace velmora
