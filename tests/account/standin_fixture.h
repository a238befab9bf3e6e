// End-to-end test parts: the service stand-in (testbed/service/standin.py)
// owned by a test, and runs of real programs with their output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmora::test {

using Env = std::map<std::string, std::string>;

struct RunResult {
    int status = -1;  // exit status; -1 when killed
    bool timedOut = false;
    std::string out;
    std::string err;
};

// One program run in its own process group, standard input from `input`
// (nullopt: /dev/null), output into files of a private directory. The
// environment is `env` alone. Killed with its group when still running at
// destruction.
class Run {
public:
    static Result<Run> start(const std::vector<std::string>& argv, const Env& env,
                             const std::optional<std::string>& input = std::nullopt);
    Run(Run&& o) noexcept;
    Run& operator=(Run&&) = delete;
    Run(const Run&) = delete;
    ~Run();

    // Waits for the end; after `timeout` the group is killed.
    RunResult wait(std::chrono::milliseconds timeout);
    // What the program wrote to standard output so far.
    std::string outputSoFar() const;

private:
    Run(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
    pid_t pid_ = -1;
    std::string dir_;
};

RunResult runProgram(const std::vector<std::string>& argv, const Env& env,
                     const std::optional<std::string>& input = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The stand-in service, started in a fresh temporary directory, stopped
// (processes ended, directory removed) on destruction.
class StandIn {
public:
    static Result<StandIn> start(const std::vector<std::string>& options = {});
    StandIn(StandIn&& o) noexcept;
    StandIn& operator=(StandIn&&) = delete;
    StandIn(const StandIn&) = delete;
    ~StandIn();

    // The environment that points velmora-cli at the stand-in.
    const Env& env() const { return env_; }
    // A command of standin.py ("bind", "fault", ...) for this stand-in.
    Status control(const std::vector<std::string>& args) const;
    // The same through the control port directly (see control_server.py).
    Result<std::string> request(const std::string& method, const std::string& path,
                                const std::string& body = "") const;
    Status fault(const std::string& json) const;
    nlohmann::json state() const;
    void stop();

private:
    StandIn(std::string dir, Env env) : dir_(std::move(dir)), env_(std::move(env)) {}
    std::string dir_;
    Env env_;
};

// A temporary directory removed with its contents on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace velmora::test
