// The command-line application: global flags, the command tree, and the
// run that parses the arguments and calls one handler.
#pragma once

#include <string>
#include <vector>

#include "account/command_context.h"
#include "account/config.h"

namespace velmora::cli {

inline constexpr const char* kAppName = "velmora-cli";
inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kUsage = "console app for Velmora";
inline constexpr const char* kUsageText =
    "\nExamples:\n\nvelmora-cli login - login to your account\n\nvelmora-cli vpn list - list available vpn servers\n\n"
    "velmora-cli vpn start <country> - connect to vpn server\n\nvelmora-cli proxy list - list available proxy servers\n\n"
    "velmora-cli proxy start <country> - connect to proxy server\n\t";
inline constexpr const char* kDescription =
    "Velmora is a VPN service that provides secure and private access to the internet.";

// The leaf commands' handlers; the tree does not know where they live.
struct Handlers {
    Handler login;
    Handler logout;
    Handler listVPNs;
    Handler connectVPN;
    Handler stopVPN;
    Handler listProxies;
    Handler connectProxy;
    Handler status;
};

// A fresh `config` from the global flags of the running command.
config loadConfig(const CommandContext& c);

// Parses `args` (program name first), runs the chosen command's handler and
// gives the process exit status: 0 after a normal end, help or version; 1
// after a rejected command line, a malformed setting or a handler's error
// (logged here unless it was reported already). Nothing below it ends the
// process.
int runApp(const std::vector<std::string>& args, const Handlers& handlers);

}  // namespace velmora::cli
