/*
 * Runs one network test bed through its shell script: the constructor calls "up", the destructor
 * "down", and the methods between them run commands on the client or server side. name_ and dir_
 * go into each script call and together identify the bed. The constructor reports trouble through
 * failure_, so a test has to check failure() before it uses the rest. Processes that are read
 * while they run are started from an argument vector, without a shell; one-shot commands go
 * through sh() and need quoting.
 */
#include "vpn_testbed_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::test {
namespace {

const std::string kScript = std::string(VELMORA_SOURCE_DIR) + "/testbed/vpn/vpn_testbed.sh";
const std::string kCli = std::string(VELMORA_BIN_DIR) + "/velmora-cli";

}  // namespace

// The name depends on the pid alone, so a process can hold one bed at a time.
VpnTestBed::VpnTestBed(const std::vector<std::string>& options) {
    // Unique among parallel tests: the pid, in at most 10 characters.
    name_ = "vt" + std::to_string(::getpid() % 100000000);
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velmora-vpn-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        failure_ = "mkdtemp failed";
        // dir_ is still empty here, which tells the destructor that there is nothing to undo.
        return;
    }
    // Set before "up" runs, so that a bed that came up only halfway is still torn down.
    dir_ = tmpl;
    std::string command = "VELMORA_CLI=" + shellQuote(kCli) + " " + shellQuote(kScript) + " up " + name_ + " " + shellQuote(dir_);
    for (const std::string& o : options) command += " " + shellQuote(o);
    CommandResult up = sh(command);
    if (up.status != 0) failure_ = "test bed did not come up: " + up.output;
}

VpnTestBed::~VpnTestBed() {
    if (dir_.empty()) return;
    // "down" is handed dir_, so the directory is deleted only afterwards.
    sh(shellQuote(kScript) + " down " + name_ + " " + shellQuote(dir_) + " >/dev/null 2>&1");
    sh("rm -rf " + shellQuote(dir_));
}

std::vector<std::string> VpnTestBed::clientArgv(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) const {
    // With env {"A=1"} and args {"x"} the tail is: env A=1 <cli> x. Entries of `env` must have the
    // form NAME=value, since env runs the first word without "=" as the program.
    std::vector<std::string> argv{kScript, "exec", name_, dir_, "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(kCli);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result<ChildProcess> VpnTestBed::startClient(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) const {
    return ChildProcess::start(clientArgv(args, env));
}

Result<ChildProcess> VpnTestBed::startInClient(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{kScript, "exec", name_, dir_};
    full.insert(full.end(), argv.begin(), argv.end());
    return ChildProcess::start(full);
}

Result<ChildProcess> VpnTestBed::startInServer(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{kScript, "server", name_, dir_};
    full.insert(full.end(), argv.begin(), argv.end());
    return ChildProcess::start(full);
}

std::string VpnTestBed::cliPath() { return kCli; }

CommandResult VpnTestBed::runClient(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    CommandResult done;
    auto child = startClient(args, env);
    if (!child) {
        // A failed start puts its message in the output; status keeps its initial value.
        done.output = child.message();
        return done;
    }
    for (;;) {
        // The limit applies to each line, not to the whole run: a client that prints every 20
        // seconds is read to its end.
        auto line = child.value().readLine(std::chrono::seconds(30));
        if (!line) break;
        done.output += line.value() + "\n";
    }
    done.status = exitStatus(child.value().wait());
    return done;
}

std::string VpnTestBed::inClient(const std::string& command, int* status) const {
    // Enters the namespace by name instead of through the script's "exec", unlike startInClient.
    CommandResult r = sh("ip netns exec " + clientNs() + " sh -c " + shellQuote(command));
    if (status) *status = r.status;
    return r.output;
}

std::string VpnTestBed::inServer(const std::string& command, int* status) const {
    // The outer shell reads the key file and passes its content on; `command` is quoted, so its
    // $CLIENT_PUB is expanded by the inner sh.
    CommandResult r = sh(shellQuote(kScript) + " server " + name_ + " " + shellQuote(dir_) + " env CLIENT_PUB=\"$(cat " +
                         shellQuote(dir_ + "/client.pub") + ")\" sh -c " + shellQuote(command));
    if (status) *status = r.status;
    return r.output;
}

int VpnTestBed::packetsCapturedDuring(const std::vector<std::string>& captureArgs,
                                      const std::function<void()>& during) const {
    // -l flushes after each line so readUntil sees it promptly, and -n avoids name lookups that
    // would add packets of their own.
    std::vector<std::string> argv{"tcpdump", "--immediate-mode", "-n", "-l"};
    argv.insert(argv.end(), captureArgs.begin(), captureArgs.end());
    auto capture = startInClient(argv);
    if (!capture) return -1;
    std::string seen;
    // The interface is recognised only when "-i" comes first; otherwise the wait is for a bare
    // "listening on ".
    const std::string& interface = captureArgs.size() > 1 && captureArgs[0] == "-i" ? captureArgs[1] : "";
    // Packets sent before tcpdump listens would be missed, so `during` has to wait for this line.
    if (!readUntil(capture.value(), "listening on " + interface, seen)) return -1;
    during();
    ::kill(capture.value().pid(), SIGINT);
    // The kernel's count: packets still in the capture buffer at the
    // interrupt are not in tcpdump's own.
    if (!readUntil(capture.value(), "packets received by filter", seen)) return -1;
    capture.value().wait();
    const size_t summary = seen.rfind(" packets received by filter");
    // Finds the start of the summary line; stoi then reads its leading digits and stops at the
    // space, so "12 packets received by filter" gives 12.
    const size_t start = seen.rfind('\n', summary);
    return std::stoi(seen.substr(start == std::string::npos ? 0 : start + 1));
}

bool readUntil(ChildProcess& child, const std::string& needle, std::string& seen, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed for each line, so the timeout covers the whole wait. The cast rounds down:
        // less than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = child.readLine(left);
        if (!line) return false;
        // Appended before the check, so `seen` includes the matching line; packetsCapturedDuring
        // parses its count from it.
        seen += line.value() + "\n";
        if (line.value().find(needle) != std::string::npos) return true;
    }
}

}  // namespace velmora::test
