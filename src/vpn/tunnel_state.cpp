/*
 * Keeps the running tunnel's record as JSON on disk and decides whether a record found there still
 * belongs to a live process. A TunnelStateFile owns the file from create() to its destructor and
 * replaces it whole on a change. readRunningTunnel() compares the recorded start time with the one
 * in /proc, so a reused pid is not taken for the run. The tunnel lock stores the same JSON in its
 * own file, so toJson() and parseTunnelState() serve both.
 */
#include "vpn/tunnel_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json_decode.h"
#include "platform/path_text.h"
#include "platform/read_all.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "vpn/tunnel.h"

namespace velmora::vpn {
namespace {

// A state file is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMaxStateBytes = 64 * 1024;
// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr size_t kMaxStatBytes = 4096;

// Makes one level only, so a missing parent is an error. An entry that already exists counts as
// success and keeps its mode.
Status ensureDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        // The umask may have taken bits away: readers need 0755.
        if (::chmod(dir.c_str(), 0755) != 0) return sysError("chmod " + dir);
        return {};
    }
    if (errno != EEXIST) return sysError("mkdir " + dir);
    return {};
}

}  // namespace

Status ensureRunDirectory(const std::string& path) { return ensureDirectory(directoryOf(path)); }

// A processStart of 0 means the start time could not be read; readRunningTunnel() then goes by the
// pid alone. startedAt is Unix time in seconds, while processStart is in clock ticks since boot,
// so the two cannot be compared.
TunnelState TunnelState::ofThisProcess() {
    TunnelState s;
    s.pid = ::getpid();
    s.processStart = processStartTime(s.pid).value_or(0);
    s.startedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    s.interfaceName = kInterfaceName;
    return s;
}

std::string TunnelState::toJson() const {
    nlohmann::json j = {
        {"location", location},   {"endpoint", endpoint},   {"started_at", startedAt},
        {"pid", pid},             {"process_start", processStart}, {"interface", interfaceName},
        {"uapi_socket", uapiSocket}, {"dns", dns}, {"kill_switch", killSwitch},
    };
    // Service text may hold anything; replacing bad UTF-8 keeps the file valid.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<TunnelState> parseTunnelState(std::string_view text) {
    auto doc = json::openObject(text);
    if (!doc) return doc.error();
    json::ObjectReader& r = doc.value();
    TunnelState s;
    s.location = r.string("location");
    s.endpoint = r.string("endpoint");
    s.startedAt = r.int64("started_at");
    s.pid = static_cast<pid_t>(r.int64("pid"));
    s.processStart = static_cast<uint64_t>(r.int64("process_start"));
    s.interfaceName = r.string("interface");
    s.uapiSocket = r.string("uapi_socket");
    // Absent in the files of runs without a kill switch setting.
    if (std::string mode = r.string("kill_switch"); !mode.empty()) s.killSwitch = mode;
    json::ArrayReader dns = r.array("dns");
    for (size_t i = 0; i < dns.size(); ++i) s.dns.push_back(dns.string(i));
    if (!r.status()) return r.status().error();
    // The pid goes into a /proc path and into messages to the user, so it must name one process.
    if (s.pid <= 0) return Error("the state file names no process");
    return s;
}

// For "812 (a b) S 1 ..." the scan starts after the last ")": i = 3 yields "S", i = 4 yields "1",
// and the loop ends with field 22. The last one is searched because the name may itself contain
// ")". No value also covers a process that is gone.
std::optional<uint64_t> processStartTime(pid_t pid) {
    const auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
    if (!text) return std::nullopt;
    // The command name, in parentheses, may hold blanks: count fields after
    // its closing parenthesis. The start time is field 22; field 3 follows ")".
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    size_t at = close + 1;
    std::string_view field;
    for (int i = 3; i <= 22; ++i) {
        at = text->find_first_not_of(" \n", at);
        if (at == std::string::npos) return std::nullopt;
        // The last field may have no blank after it; npos is cut to the size so that at stays a
        // valid position.
        const size_t end = std::min(text->find_first_of(" \n", at), text->size());
        field = std::string_view(*text).substr(at, end - at);
        at = end;
    }
    uint64_t start = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return start;
}

Result<std::optional<TunnelState>> readRunningTunnel(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::optional<TunnelState>();
        return sysError("open " + path);
    }
    std::string text;
    if (!readAll(fd.get(), text, kMaxStateBytes)) return sysError("read " + path);
    if (text.size() > kMaxStateBytes) return Error(path + " is too large to be a tunnel state file");
    auto state = parseTunnelState(text);
    if (!state) return state.error().wrap(path + ": ");
    const auto start = processStartTime(state.value().pid);
    // A record of pid 812 with start 5000 is stale if /proc now shows 812 with start 90000:
    // another process has the number.
    if (!start || (state.value().processStart != 0 && *start != state.value().processStart)) {
        return std::optional<TunnelState>();  // its run is gone
    }
    return std::optional<TunnelState>(std::move(state).value());
}

Result<TunnelStateFile> TunnelStateFile::create(TunnelState state, std::string path) {
    TunnelStateFile file(std::move(state), std::move(path));
    if (Status st = ensureRunDirectory(file.path_); !st) {
        // An empty path_ makes the destructor return at once, so a failed create() does not unlink
        // a file that was there before.
        file.path_.clear();  // nothing of ours to remove
        return st.error();
    }
    if (Status st = file.write(); !st) {
        file.path_.clear();
        return st.error();
    }
    return file;
}

// A moved-from string need not be empty, so the exchange clears it; otherwise the source's
// destructor could remove the file the new object owns.
TunnelStateFile::TunnelStateFile(TunnelStateFile&& other) noexcept
    : state_(std::move(other.state_)), path_(std::exchange(other.path_, std::string())) {}

TunnelStateFile::~TunnelStateFile() {
    if (path_.empty()) return;
    // A later run may own the file by now (this one was stopped late).
    auto current = readRunningTunnel(path_);
    // Only a live run with another pid keeps the file; a stale or unreadable one is removed.
    if (current && current.value() && current.value()->pid != state_.pid) return;
    ::unlink(path_.c_str());
}

Status TunnelStateFile::setDns(std::vector<std::string> servers) {
    state_.dns = std::move(servers);
    return write();
}

// Writes a temporary file in the same directory and renames it over path_, so a reader sees the
// old record or the new one, not a part. The pid in the name keeps two processes off each other's
// temporary file.
Status TunnelStateFile::write() const {
    const std::string tmp = path_ + ".tmp." + std::to_string(state_.pid);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return sysError("create " + tmp);
    auto fail = [&tmp](std::string what) {
        // Built before the unlink, which may change errno.
        Error e = sysError(what);
        ::unlink(tmp.c_str());
        return e;
    };
    if (::fchmod(fd.get(), 0644) != 0) return fail("chmod " + tmp);
    const std::string text = state_.toJson();
    if (!writeAll(fd.get(), text)) return fail("write " + tmp);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty file.
    if (::fsync(fd.get()) != 0) return fail("sync " + tmp);
    fd.reset();
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail("rename " + tmp + " to " + path_);
    return {};
}

}  // namespace velmora::vpn
