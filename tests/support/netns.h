// Shell commands and network namespaces for integration tests, and the one
// way such tests skip where namespaces are out of reach. Everything a test
// creates here is removed in destructors, also when the test fails
// half-way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::test {

struct CommandResult {
    int status = -1;     // exit status; -1 when it did not exit normally
    std::string output;  // standard output and error, merged
};

// Runs `command` with /bin/sh -c and waits for it.
CommandResult sh(const std::string& command);

// `word` as one shell word, whatever it holds.
std::string shellQuote(const std::string& word);

// A name unique to this process and call: "<prefix><pid>x<counter>".
std::string uniqueName(const std::string& prefix);

// Whether this process may create network namespaces (root, `ip netns`)
// and finds each of `tools`; when not, the running test is skipped with
// GTEST_SKIP, giving the reason, and the answer is false. GTEST_SKIP
// returns from this function only, so the caller returns at once:
//   if (!requireNetAdmin({"wireguard-go", "wg"})) return;
[[nodiscard]] bool requireNetAdmin(const std::vector<std::string>& tools = {});

// A network namespace named uniquely after `prefix`, with its loopback up;
// deleted on destruction.
class Netns {
public:
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }
    // Empty when the namespace is there; otherwise why not.
    const std::string& failure() const { return failure_; }
    // Runs a shell command inside the namespace.
    CommandResult run(const std::string& command) const;
    // `argv` prefixed so that it runs inside the namespace (for ChildProcess).
    std::vector<std::string> exec(const std::vector<std::string>& argv) const;
    // Runs `fn` on a thread of its own that joined the namespace and waits
    // for it; an error (and `fn` not run) when the thread cannot join.
    Status onThread(const std::function<void()>& fn) const;

private:
    std::string name_;
    std::string failure_;
    bool created_ = false;
};

}  // namespace velmora::test
