/*
 * Gives the proxy tests a private loopback network, a Python child that plays the proxy peers, and
 * a way to run a program and watch its output. The network has to be entered before anything is
 * started, because children inherit the namespace at fork. The peers' child describes itself in
 * one line of JSON, from which the configurations and catalogues handed to the tests are later
 * built. A program run shares one pipe between readLine() and wait(), both adding to the same
 * collected output, and its status stays at -3 until the process has been reaped.
 */
#include "proxy_testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace velmora::test {

Status enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return Error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    // The record is zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return Error("cannot read the loopback's flags");
    // The flags were read first so that the others stay as they were when IFF_UP is added.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return Error("cannot bring the loopback up");
    return {};
}

Result<std::unique_ptr<ProxyPeers>> ProxyPeers::start() {
    // mkdtemp() overwrites the X characters in place, which is why this is a writable array.
    char tmpl[] = "/tmp/velmora-peers-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    std::string dir = tmpl;
    auto child = ChildProcess::start(
        {"python3", std::string(VELMORA_SOURCE_DIR) + "/testbed/proxy/peers.py", "serve", "--dir", dir});
    if (!child) return child.error();
    // The machine may be busy: the peers take a few seconds to start.
    auto line = child.value().readLine(std::chrono::seconds(90));
    if (!line) return Error("the proxy peers did not start: " + line.message());
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and fails the next check.
    auto info = nlohmann::json::parse(line.value(), nullptr, false);
    if (!info.is_object()) return Error("the proxy peers printed no description: " + line.value());
    std::unique_ptr<ProxyPeers> peers(new ProxyPeers(dir, std::move(child).value()));
    peers->peersFile_ = dir + "/peers.json";
    peers->echoUrl_ = info["echo_url"].get<std::string>();
    for (const auto& [k, v] : info["outbounds"].items()) peers->outbounds_[k] = v.get<std::string>();
    return peers;
}

ProxyPeers::~ProxyPeers() {
    // The child goes first, so that it cannot write into the directory while it is being removed.
    child_.stop();
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The port is fixed at 1080, which parallel tests can share only because each process has its own
// network. An unknown `kind` makes outbounds() throw std::out_of_range.
std::shared_ptr<proxy::ProxyConfig> ProxyPeers::config(const std::string& kind, const std::string& listen) const {
    auto c = std::make_shared<proxy::ProxyConfig>();
    c->Type = "v2ray";
    c->Config.Routing = "{\"domainStrategy\": \"AsIs\", \"rules\": []}";
    c->Config.Inbounds = {{listen, "1080", "socks", "{\"auth\": \"noauth\", \"udp\": false}"}};
    c->Config.Outbounds = outbounds(kind);
    return c;
}

// Counts the lines of the file. A file that does not exist yet cannot be read and counts as 0.
size_t ProxyPeers::hangAccepts() const {
    std::ifstream f(dir_ + "/hang-accepts");
    size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
}

std::string ProxyPeers::catalogue(const std::vector<std::pair<std::string, std::string>>& locations) const {
    std::vector<std::string> argv = {"python3", std::string(VELMORA_SOURCE_DIR) + "/testbed/proxy/catalogue.py",
                                     peersFile_};
    // A pair such as {"Germany", "dead,shadowsocks"} becomes the single argument
    // Germany=dead,shadowsocks.
    for (const auto& [name, kinds] : locations) argv.push_back(name + "=" + kinds);
    auto child = ChildProcess::start(argv);
    if (!child) return "";
    // The text spans several lines; it ends with the program.
    std::string text;
    while (auto line = child.value().readLine(std::chrono::seconds(60))) text += line.value() + "\n";
    return text;
}

// The kernel's table holds the IPv4 sockets of this process's own network namespace. Port 1080
// gives the suffix ":0438", so the entry "0100007F:0438" matches and yields "0100007F".
std::vector<std::string> listenersOn(int port) {
    std::vector<std::string> out;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // header
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        // State 0A is LISTEN. The 5 characters cut off are the colon and the four hex digits of
        // the port.
        if (state == "0A" && local.size() > 5 && local.ends_with(suffix)) out.push_back(local.substr(0, local.size() - 5));
    }
    return out;
}

}  // namespace velmora::test

namespace velmora::test {

// `env` is the program's whole environment, nothing is inherited. execve() does not search PATH,
// so argv[0] must be a path.
Result<std::unique_ptr<ProgramRun>> ProgramRun::start(const std::vector<std::string>& argv,
                                                      const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/velmora-run-XXXXXX";
    int errFd = ::mkstemp(tmpl);
    if (errFd < 0) return Error("mkstemp failed");
    UniqueFd errOut(errFd);
    int fds[2];
    // Close-on-exec drops the original descriptors in the program, while the dup2() copies on 1
    // and 2 survive. The parent's write end closes on return, so end of file can arrive once the
    // program's side is closed.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    // These pointers lead into `argv` and `envText`, which must not change before the exec.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return Error("fork failed");
    // Parent and child both call setpgid(), so the group exists whichever runs first. The
    // destructor relies on it to kill the group.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::dup2(errOut.get(), STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve() fails. _exit() skips the exit handlers and stdio buffers
        // copied from the test process.
        _exit(127);
    }
    ::setpgid(pid, pid);
    std::unique_ptr<ProgramRun> run(new ProgramRun());
    run->pid_ = pid;
    run->stdout_ = std::move(readEnd);
    run->errFile_ = tmpl;
    return run;
}

ProgramRun::~ProgramRun() {
    // Once reaped, the pid may belong to another process, hence the check for -3. The negative pid
    // kills the whole group, including children the program started.
    if (pid_ > 0 && status_ == -3) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(errFile_.c_str());
}

// A complete line already in `pending_` is returned without looking at the clock. With "a\nb"
// pending, "a" is returned and "b" waits for its line feed.
Result<std::string> ProgramRun::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("no line within the time limit; output so far: " + out_);
        pollfd p{stdout_.get(), POLLIN, 0};
        // A timeout and an interrupted poll both go round again, and the deadline check above
        // decides when to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
        if (n <= 0) return Error("the program closed its output; output so far: " + out_);
        out_.append(buf, static_cast<size_t>(n));
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Reaches the program alone, not its group, unlike the destructor.
void ProgramRun::signal(int sig) {
    if (pid_ > 0 && status_ == -3) ::kill(pid_, sig);
}

int ProgramRun::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ == -3) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        // The status is left at -3, so a caller may signal the program and wait again.
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Collect what is left of the output.
    char buf[4096];
    // Polling with no wait takes what is already in the pipe and does not block if a grandchild
    // still holds it open. These bytes go to `out_` only, so readLine() does not return them.
    pollfd p{stdout_.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
        if (n <= 0) break;
        out_.append(buf, static_cast<size_t>(n));
    }
    return status_;
}

// Reads the file anew on each call, so it also works while the program runs. The destructor
// removes the file.
std::string ProgramRun::err() const {
    std::ifstream f(errFile_);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace velmora::test
