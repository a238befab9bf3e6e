// A child process owned by a test: started with its output where the test
// wants it, stopped (SIGTERM, then SIGKILL) and reaped by pid on
// destruction, also when the test fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::test {

// Where a child's output goes.
enum class ChildOutput {
    // Standard output to a pipe read with readLine()/readAll(); standard
    // error inherited, so a failing child explains itself in the test log.
    Lines,
    // Standard output and error to that pipe.
    Merged,
    // Standard output and error to an unlinked temporary file, read at any
    // time with output(): for chatty children nobody reads while they run
    // (a full pipe would stall them).
    Logged,
};

class ChildProcess {
public:
    // Runs argv[0] (searched in PATH) with the given arguments, with an
    // empty signal mask and SIGINT/SIGTERM at their defaults. The child gets
    // SIGTERM if the test process dies first (strictly: if the calling
    // thread ends, so start children from a thread that outlives them).
    static Result<ChildProcess> start(const std::vector<std::string>& argv, ChildOutput output = ChildOutput::Lines);

    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // One line of the child's output, without the line feed. An error when
    // the child closes its output or stays silent past `timeout`.
    Result<std::string> readLine(std::chrono::milliseconds timeout);
    // The rest of the child's output, up to its end (blocks until then).
    std::string readAll();
    // Logged: everything the child has written so far.
    std::string output() const;

    pid_t pid() const { return pid_; }
    // True until the child has ended and been reaped (checked without waiting).
    bool running();
    // Waits for the child to end by itself; its raw wait status (see
    // waitpid), or -1 when there was no child to wait for.
    int wait();
    // Waits up to `timeout`: the exit status, or 128 + the signal that ended
    // it; nullopt while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Sends `sig`; nothing once the child is reaped (its pid may be reused).
    void signal(int sig) const;
    // SIGTERM, up to 3 s grace, then SIGKILL; reaps the child. Idempotent.
    void stop();

private:
    ChildProcess(pid_t pid, UniqueFd out, ChildOutput mode) : pid_(pid), out_(std::move(out)), mode_(mode) {}
    // Reaps the child if it has ended (or waits for it with `block`).
    void reap(bool block);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;  // raw wait status once reaped
    UniqueFd out_;     // the pipe's read end or the log file
    ChildOutput mode_ = ChildOutput::Lines;
    std::string buffered_;
};

// Exit status of a raw wait status; -1 for a signal death.
int exitStatus(int waitStatus);

// Runs a command to completion; an error with its exit status otherwise.
Status runCommand(const std::vector<std::string>& argv);

}  // namespace velmora::test
