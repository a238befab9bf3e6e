#include "platform/child_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/read_all.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace velmora {

Result<ChildOutput> runForOutput(std::vector<std::string> argv, std::size_t maxBytes) {
    if (argv.empty() || argv[0].empty()) return Error("no program to run");
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("cannot run " + argv[0]);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) return sysError("cannot run " + argv[0], spawned);

    ChildOutput out;
    readAll(readEnd.get(), out.said, maxBytes);
    out.said.resize(std::min(out.said.size(), maxBytes));
    // Closed before the wait: a child with more to say than was asked for
    // gets EPIPE instead of blocking on a full pipe for ever.
    readEnd.reset();
    int status = 0;
    int waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Never taken for an exit status 0 (with SIGCHLD ignored the child
    // is reaped by the kernel and cannot be waited for).
    if (waited < 0) return sysError("cannot wait for " + argv[0]);
    if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

}  // namespace velmora
