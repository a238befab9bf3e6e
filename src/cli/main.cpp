// Entry point: wires each command to its handler and runs the command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "platform/signals.h"

namespace {

using velmora::CommandContext;
using velmora::config;
using velmora::Status;

// Commands whose subsystem is not part of this build yet.
velmora::Handler notBuiltYet(const char* name, bool needsToken) {
    return [name, needsToken](const CommandContext&, config& cfg) -> Status {
        if (needsToken) {
            Status st = cfg.loadToken();
            if (!st || cfg.Token.empty()) {
                std::cout << "You are not logged in" << std::endl;
                return {};
            }
        }
        std::fprintf(stderr, "velmora-cli: the %s command is not built yet\n", name);
        std::exit(1);
    };
}

}  // namespace

int main(int argc, char** argv) {
    velmora::installSignalFanout();
    velmora::cli::Handlers handlers{
        .login = notBuiltYet("login", false),
        .logout = notBuiltYet("logout", false),
        .listVPNs = notBuiltYet("vpn list", true),
        .connectVPN = notBuiltYet("vpn start", true),
        .listProxies = notBuiltYet("proxy list", true),
        .connectProxy = notBuiltYet("proxy start", true),
    };
    std::vector<std::string> args(argv, argv + argc);
    int status = velmora::cli::runApp(args, handlers);
    std::fflush(stdout);
    return status;
}
