// Entry point: wires each command to its handler and runs the command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "account/access.h"
#include "account/login.h"
#include "account/logout.h"
#include "cli/command_tree.h"
#include "platform/signals.h"
#include "vpn/vpn_commands.h"

namespace {

using velmora::CommandContext;
using velmora::config;
using velmora::Status;

// Commands whose subsystem is not part of this build yet.
velmora::Handler notBuiltYet(const char* name, bool needsToken) {
    return [name, needsToken](const CommandContext&, config& cfg) -> Status {
        if (needsToken && !velmora::openSession(cfg)) return {};
        std::fprintf(stderr, "velmora-cli: the %s command is not built yet\n", name);
        std::exit(1);
    };
}

}  // namespace

int main(int argc, char** argv) {
    velmora::installSignalFanout();
    velmora::cli::Handlers handlers{
        .login = velmora::login,
        .logout = velmora::logout,
        .listVPNs = velmora::vpn::listVPNs,
        .connectVPN = velmora::vpn::connectVPN,
        .listProxies = notBuiltYet("proxy list", true),
        .connectProxy = notBuiltYet("proxy start", true),
    };
    std::vector<std::string> args(argv, argv + argc);
    int status = velmora::cli::runApp(args, handlers);
    std::fflush(stdout);
    return status;
}
