/*
 * Runs shell commands and builds network namespaces on top of them. Everything but onThread goes
 * through the ip tool: sh runs a command, Netns::run wraps one so that it executes inside the
 * namespace, and exec only prepends the words for a caller that starts the process itself. The
 * constructor does not throw on failure, so a test checks failure() before using the namespace.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"

namespace velmora::test {
namespace {

// GTEST_SKIP returns without a value, so it needs a void function and cannot stand in
// requireNetAdmin, which returns bool.
void skipRunningTest(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

CommandResult sh(const std::string& command) {
    CommandResult r;
    auto child = ChildProcess::start({"/bin/sh", "-c", command}, ChildOutput::Merged);
    if (!child) {
        r.output = child.message();
        return r;
    }
    // Output is drained before waiting: a child that fills the pipe blocks until someone reads,
    // and would never exit.
    r.output = child.value().readAll();
    r.status = exitStatus(child.value().wait());
    return r;
}

std::string shellQuote(const std::string& word) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the word, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

bool requireNetAdmin(const std::vector<std::string>& tools) {
    if (::geteuid() != 0) {
        skipRunningTest("needs root for network namespaces");
        return false;
    }
    if (CommandResult r = sh("ip netns list"); r.status != 0) {
        skipRunningTest("network namespaces are not available here: " + r.output);
        return false;
    }
    for (const std::string& tool : tools) {
        if (sh("command -v " + shellQuote(tool)).status != 0) {
            skipRunningTest("needs " + tool + " in PATH");
            return false;
        }
    }
    return true;
}

Netns::Netns(const std::string& prefix) : name_(uniqueName(prefix)) {
    CommandResult r = sh("ip netns add " + name_);
    if (r.status != 0) {
        failure_ = "ip netns add " + name_ + " failed: " + r.output;
        return;
    }
    // Set before the loopback step, so the destructor deletes the namespace even when that step
    // fails.
    created_ = true;
    if (CommandResult lo = run("ip link set lo up"); lo.status != 0) failure_ = "loopback not up: " + lo.output;
}

Netns::~Netns() {
    if (created_) sh("ip netns del " + name_);
}

CommandResult Netns::run(const std::string& command) const {
    // Two shells parse this. Quoting hands the whole command to the inner one; otherwise the "b"
    // in "a; b" would run outside the namespace.
    return sh("ip netns exec " + name_ + " sh -c " + shellQuote(command));
}

std::vector<std::string> Netns::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Status Netns::onThread(const std::function<void()>& fn) const {
    Status joined;
    // setns moves only the calling thread, so a short-lived thread leaves the caller in its own
    // namespace. The join makes the captured references and the read of joined valid. An exception
    // leaving fn would end the process.
    std::thread([&] {
        UniqueFd ns(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            joined = Error("cannot join the network namespace " + name_ + ": " + std::strerror(errno));
            return;
        }
        fn();
    }).join();
    return joined;
}

}  // namespace velmora::test
