/*
 * Reads the files that can identify this computer and picks the host identifier from them.
 * readSource turns a file's first line into an IdentitySource, with a passed-in function deciding
 * whether the line is usable and how it is written. currentHostId then returns the first value
 * present. Nothing is cached, so every call opens the files again.
 */
#include "api/identity_sources.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace velmora::api {

namespace {

// The identifier files hold one short line; anything past this is ignored.
constexpr size_t kMaxRead = 4096;

// The outcome of the file read alone. NoValue here means only that reading worked; readSource
// raises it to Found when the line yields an identifier.
struct Raw {
    IdentitySource::State state;
    std::string firstLine;
    std::string error;
};

Raw readFirstLine(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // ENOTDIR means that a part of the path is no directory, so the file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return {IdentitySource::State::Missing, {}, {}};
        return {IdentitySource::State::Unreadable, {}, path + ": " + errnoText(errno)};
    }
    std::string data;
    char buf[512];
    // A line may arrive in pieces, so reading goes on until a newline, the end of the file or
    // kMaxRead.
    while (data.size() < kMaxRead) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {IdentitySource::State::Unreadable, {}, path + ": " + errnoText(errno)};
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.find('\n') != std::string::npos) break;
    }
    // Without a newline, find gives npos and substr keeps all the data.
    return {IdentitySource::State::NoValue, data.substr(0, data.find('\n')), {}};
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

IdentitySource readSource(const std::string& name, const std::string& path,
                          std::optional<std::string> (*yield)(const std::string&)) {
    Raw raw = readFirstLine(path);
    IdentitySource s{name, path, raw.state, std::nullopt, raw.error};
    if (raw.state == IdentitySource::State::NoValue) {
        s.value = yield(raw.firstLine);
        if (s.value) s.state = IdentitySource::State::Found;
    }
    return s;
}

}  // namespace

IdentitySources IdentitySources::system() {
    return {"/sys/class/dmi/id/product_uuid", "/etc/machine-id", "/proc/sys/kernel/random/boot_id"};
}

std::vector<IdentitySource> readIdentitySources(const IdentitySources& sources) {
    return {
        readSource("product_uuid", sources.productUuid,
                   [](const std::string& line) -> std::optional<std::string> {
                       if (line.empty()) return std::nullopt;
                       return lower(line);
                   }),
        readSource("machine-id", sources.machineId,
                   [](const std::string& line) -> std::optional<std::string> {
                       if (line.size() != 32) return std::nullopt;
                       // The 32 characters are cut 8-4-4-4-12 and otherwise kept as they are:
                       // "0123456789abcdef0123456789abcdef" becomes
                       // "01234567-89ab-cdef-0123-456789abcdef".
                       return line.substr(0, 8) + "-" + line.substr(8, 4) + "-" + line.substr(12, 4) + "-" +
                              line.substr(16, 4) + "-" + line.substr(20, 12);
                   }),
        readSource("boot_id", sources.bootId,
                   [](const std::string& line) -> std::optional<std::string> {
                       if (line.empty()) return std::nullopt;
                       return lower(line);
                   }),
    };
}

std::string currentHostId(const IdentitySources& sources) {
    for (const auto& s : readIdentitySources(sources)) {
        if (s.value) return *s.value;
    }
    return {};
}

}  // namespace velmora::api
