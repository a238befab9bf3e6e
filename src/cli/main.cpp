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
#include "proxy/proxy_commands.h"
#include "vpn/status_command.h"
#include "vpn/stop_command.h"
#include "vpn/vpn_commands.h"

int main(int argc, char** argv) {
    velmora::installSignalFanout();
    // Designated initializers must follow the declaration order of Handlers, so a new command goes
    // in the same place in both. A member left out stays empty, and runApp then answers that
    // command with "command not available".
    velmora::cli::Handlers handlers{
        .login = velmora::login,
        .logout = velmora::logout,
        .listVPNs = velmora::vpn::listVPNs,
        .connectVPN = velmora::vpn::connectVPN,
        .stopVPN = velmora::vpn::stopTunnel,
        .listProxies = velmora::proxy::listProxies,
        .connectProxy = velmora::proxy::connectProxy,
        .status = velmora::vpn::showStatus,
    };
    // args[0] is the program name, which runApp drops before parsing.
    std::vector<std::string> args(argv, argv + argc);
    int status = velmora::cli::runApp(args, handlers);
    std::fflush(stdout);
    return status;
}
