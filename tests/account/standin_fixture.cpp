#include "standin_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::test {
namespace {

std::string makeTempDir() {
    char tmpl[] = "/tmp/velmora-account-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    return tmpl;
}

std::string standinScript() { return std::string(VELMORA_SOURCE_DIR) + "/testbed/service/standin.py"; }

// A child started with this sees none of the test process's own variables, such as HOME, unless
// the caller adds them.
Env baseEnv() {
    return {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}};
}

// Parses the "export NAME='value'" lines of the stand-in's env.sh.
Env parseEnvFile(const std::string& text) {
    Env env;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = "export ";
        size_t eq = line.find('=');
        // The quotes are cut off by position, so a line needs at least two characters after '='.
        // For "export A='b'", eq is 8 and the size 12: the name is 1 character from 7, the value
        // 12 - 8 - 3 = 1 character from 10.
        if (line.rfind(prefix, 0) != 0 || eq == std::string::npos || line.size() < eq + 3) continue;
        env[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 2, line.size() - eq - 3);
    }
    return env;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

ScratchDir::ScratchDir() : path_(makeTempDir()) {}
ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<Run> Run::start(const std::vector<std::string>& argv, const Env& env, const std::optional<std::string>& input) {
    std::string dir = makeTempDir();
    if (dir.empty()) return Error("mkdtemp failed");
    // Without input the child reads end of file at once instead of waiting on the test's terminal.
    std::string in = input ? dir + "/stdin" : "/dev/null";
    if (input) writeFile(in, *input);
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);

    pid_t pid = ::fork();
    if (pid < 0) return Error("fork failed");
    // Parent and child both call setpgid, so the group exists whichever runs first and can later
    // be killed as a whole. The child leaves through _exit, which does not flush stdio buffers
    // copied from the parent: 126 means a stream file could not be opened, 127 that the program
    // could not be run.
    if (pid == 0) {
        ::setpgid(0, 0);
        // Tests may run with signals ignored by their parent; start clean.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        int fdIn = ::open(in.c_str(), O_RDONLY);
        int fdOut = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fdIn < 0 || fdOut < 0 || fdErr < 0) ::_exit(126);
        ::dup2(fdIn, 0);
        ::dup2(fdOut, 1);
        ::dup2(fdErr, 2);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return Run(pid, dir);
}

// With pid_ at -1 the moved-from object neither kills nor reaps the child.
Run::Run(Run&& o) noexcept : pid_(o.pid_), dir_(std::move(o.dir_)) { o.pid_ = -1; }

Run::~Run() {
    // Still positive only if wait() has not reaped the child. The group is killed, then the child
    // reaped so that no zombie stays.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Run::outputSoFar() const { return readFile(dir_ + "/stdout"); }

// Polls every 20 ms, checking the child before the deadline, so even a zero timeout notices one
// that has ended. A child killed here or by another signal has status -1; timedOut tells the cases
// apart.
RunResult Run::wait(std::chrono::milliseconds timeout) {
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int wstatus = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            r.timedOut = true;
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = readFile(dir_ + "/stdout");
    r.err = readFile(dir_ + "/stderr");
    return r;
}

// A failed start also comes back as status -1 with the reason in err, so callers need to check
// only the status.
RunResult runProgram(const std::vector<std::string>& argv, const Env& env, const std::optional<std::string>& input,
                     std::chrono::milliseconds timeout) {
    auto run = Run::start(argv, env, input);
    if (!run) return RunResult{-1, false, "", run.message()};
    return run.value().wait(timeout);
}

Result<StandIn> StandIn::start(const std::vector<std::string>& options) {
    std::string parent = makeTempDir();
    if (parent.empty()) return Error("mkdtemp failed");
    std::string dir = parent + "/standin";
    std::vector<std::string> argv = {"python3", standinScript(), "start", "--dir", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    Env env = baseEnv();
    RunResult r = runProgram(argv, env, std::nullopt, std::chrono::seconds(60));
    if (r.status != 0) {
        std::filesystem::remove_all(parent);
        return Error("the stand-in did not start: " + r.err);
    }
    Env standin = parseEnvFile(r.out);
    if (standin.count("VELMORA_TXT_RESOLVER") == 0) return Error("the stand-in printed no environment: " + r.out);
    // insert keeps existing keys, so PATH and LANG from baseEnv win over exports of the same name.
    for (const auto& kv : standin) env.insert(kv);
    return StandIn(dir, env);
}

// An empty dir_ means there is nothing to stop; the explicit clear is needed because a moved-from
// string has no guaranteed content.
StandIn::StandIn(StandIn&& o) noexcept : dir_(std::move(o.dir_)), env_(std::move(o.env_)) { o.dir_.clear(); }

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
    if (dir_.empty()) return;
    runProgram({"python3", standinScript(), "stop", "--dir", dir_}, baseEnv());
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path(), ec);
    dir_.clear();
}

// The first argument is the subcommand and must be present; the others follow --dir.
Status StandIn::control(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"python3", standinScript(), args.at(0), "--dir", dir_};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    RunResult r = runProgram(argv, baseEnv());
    if (r.status != 0) return Error("standin.py " + args.at(0) + " failed: " + r.out + r.err);
    return {};
}

Result<std::string> StandIn::request(const std::string& method, const std::string& path,
                                     const std::string& body) const {
    // The control interface is plain HTTP on a loopback port: one request
    // per connection, answered with "Connection: close".
    const std::string& url = env_.at("VELMORA_STANDIN_CONTROL");
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Error("cannot reach the stand-in's control port");
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the test process.
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return Error("cannot send to the stand-in's control port");
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    size_t end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return Error("bad control answer: " + answer);
    // "HTTP/1.1 " is 9 characters long, so the status code is at 9 to 11.
    if (answer.substr(9, 3) != "200") return Error("control " + method + " " + path + ": " + answer);
    return answer.substr(end + 4);
}

Status StandIn::fault(const std::string& json) const { return request("POST", "/fault", json).status(); }

// Gives null when the request fails and a discarded value when the body is not JSON, since the
// last argument turns exceptions off.
nlohmann::json StandIn::state() const {
    auto body = request("GET", "/state");
    if (!body) return nullptr;
    return nlohmann::json::parse(body.value(), nullptr, false);
}

}  // namespace velmora::test
