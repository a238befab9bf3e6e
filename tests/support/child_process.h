// A child process owned by a test: started with a pipe on its standard
// output, stopped (SIGTERM, then SIGKILL) and reaped by pid on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::test {

class ChildProcess {
public:
    // Runs argv[0] (searched in PATH) with the given arguments. Standard
    // error is inherited, so a failing child explains itself in the test log.
    // The child gets SIGTERM if the test process dies first (strictly: if
    // the calling thread ends, so start children from the test's own thread).
    static Result<ChildProcess> start(const std::vector<std::string>& argv);

    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // One line of the child's standard output, without the line feed. An
    // error when the child exits or stays silent past `timeout`.
    Result<std::string> readLine(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Waits for the child to end by itself; its raw wait status (see
    // waitpid), or -1 when it was not running.
    int wait();
    // SIGTERM, up to 3 s grace, then SIGKILL; reaps the child. Idempotent.
    void stop();

private:
    ChildProcess(pid_t pid, UniqueFd out) : pid_(pid), out_(std::move(out)) {}
    pid_t pid_ = -1;
    UniqueFd out_;
    std::string buffered_;
};

// Runs a command to completion; an error with its exit status otherwise.
Status runCommand(const std::vector<std::string>& argv);

}  // namespace velmora::test
