/*
 * Runs a test's child by fork and exec, with its output on a pipe or in an unlinked file, and sees
 * to it that the child is reaped. Pipe output passes through one buffer shared by the line and
 * read-to-end readers, while a log file can be read again from its start at any time. Waiting,
 * polling and stopping all go through reap(), which alone records the end of a child. After that
 * no signal is sent, because the pid may be reused. Moving an object hands over the pid, so one
 * object at a time owns the child.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velmora::test {

// A command that cannot be executed is not an error here: the child then exits with status 127,
// which shows up when it is waited for.
Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, ChildOutput output) {
    if (argv.empty()) return Error("no command to start");
    UniqueFd readEnd, writeEnd;
    if (output == ChildOutput::Logged) {
        char path[] = "/tmp/velmora-child-XXXXXX";
        int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) return Error(std::string("mkostemp: ") + std::strerror(errno));
        unlink(path);  // the descriptors keep it; nothing is left behind
        readEnd.reset(fd);
        writeEnd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!writeEnd) return Error(std::string("fcntl: ") + std::strerror(errno));
    } else {
        int fds[2];
        // Close-on-exec keeps both ends out of other children. A sibling holding the write end
        // would delay the end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
    const bool withErrors = output != ChildOutput::Lines;

    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come. The changed
        // parent pid reveals this and the child leaves.
        if (getppid() != parent) _exit(127);
        dup2(writeEnd.get(), STDOUT_FILENO);
        if (withErrors) dup2(writeEnd.get(), STDERR_FILENO);
        // Ignored signals stay ignored across exec: a child must be able to
        // die of SIGINT and SIGTERM.
        sigset_t none;
        // The signal mask also survives exec, so a signal blocked in the test would stay blocked
        // in the child.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent's write end closes on return, so the child's exit can bring the end of file.
    return ChildProcess(pid, std::move(readEnd), output);
}

// The source is left with pid -1, which makes its destructor's stop() do nothing.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      out_(std::move(o.out_)),
      mode_(o.mode_),
      buffered_(std::move(o.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child owned so far is ended before its pid is overwritten, or nobody would reap it.
        // The self-assignment check keeps an object from stopping its own child.
        stop();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = o.reaped_;
        status_ = o.status_;
        out_ = std::move(o.out_);
        mode_ = o.mode_;
        buffered_ = std::move(o.buffered_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { stop(); }

Result<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    if (mode_ == ChildOutput::Logged) return Error("a logged child's output is read with output()");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("no output from the child within the time limit");
        pollfd p{out_.get(), POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
        // A timeout or an interrupted poll returns to the deadline check at the top of the loop.
        if (n <= 0) continue;
        char buf[512];
        ssize_t got = read(out_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Text without a final line feed stays in `buffered_`, where readAll() can still fetch it.
        if (got <= 0) return Error("the child closed its output (it exited?)");
        buffered_.append(buf, static_cast<size_t>(got));
    }
}

std::string ChildProcess::readAll() {
    if (mode_ == ChildOutput::Logged) return output();
    // Bytes that readLine() took from the pipe but did not return come first, so nothing is lost
    // or repeated.
    std::string all = std::exchange(buffered_, {});
    char buf[4096];
    for (;;) {
        ssize_t got = read(out_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return all;
        all.append(buf, static_cast<size_t>(got));
    }
}

std::string ChildProcess::output() const {
    std::string all;
    if (mode_ != ChildOutput::Logged) return all;
    char buf[4096];
    for (off_t at = 0;;) {
        // The log's two descriptors share one file offset. pread() leaves it alone, so reading
        // does not move the place where the child writes next.
        ssize_t got = pread(out_.get(), buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return all;
        all.append(buf, static_cast<size_t>(got));
        at += got;
    }
}

// Without `block`, waitpid() returns 0 for a child that still runs and nothing changes. Once
// `reaped_` is set, further calls return at once.
void ChildProcess::reap(bool block) {
    if (pid_ <= 0 || reaped_) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
    } else if (r < 0) {
        reaped_ = true;  // not our child any more: nothing to wait for
        status_ = -1;
    }
}

bool ChildProcess::running() {
    reap(false);
    return pid_ > 0 && !reaped_;
}

int ChildProcess::wait() {
    reap(true);
    return pid_ > 0 ? status_ : -1;
}

// Exit status 3 gives 3, and death by SIGTERM (15) gives 143. It is also nullopt when there is no
// child or its status could not be collected.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (reap(false); !reaped_ && pid_ > 0; reap(false)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ <= 0 || status_ == -1) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ChildProcess::signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void ChildProcess::stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    // 300 rounds of 10 ms make the 3 s of grace, and a child that ends sooner is noticed within a
    // round.
    for (int i = 0; i < 300; ++i) {
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this waits without a time limit.
    reap(true);
}

int exitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// start() has refused an empty argv, so front() exists below. A command that is not found is
// reported as status 127.
Status runCommand(const std::vector<std::string>& argv) {
    auto child = ChildProcess::start(argv);
    if (!child) return child.error();
    int status = child.value().wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string what = argv.front();
    if (WIFEXITED(status)) return Error(what + " exited with status " + std::to_string(WEXITSTATUS(status)));
    return Error(what + " ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace velmora::test
