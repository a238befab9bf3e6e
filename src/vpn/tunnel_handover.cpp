#include "vpn/tunnel_handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/read_all.h"
#include "platform/sys_error.h"
#include "vpn/tunnel.h"
#include "hostnet/dns/tunnel_dns.h"
#include "hostnet/firewall/kill_switch.h"
#include "platform/settings.h"

extern char** environ;

namespace velmora::vpn {
namespace {

// This process's own arguments, as the kernel holds them.
Result<std::vector<std::string>> ownCommandLine() {
    // The kernel's limit on the arguments' total size (ARG_MAX) bounds it.
    const auto cmdline = readSmallFile("/proc/self/cmdline", 2 << 20);
    if (!cmdline || cmdline->empty()) return Error("cannot read this process's command line");
    const std::string& raw = *cmdline;
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
        const size_t end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Error execTunnelProgram(const std::string& program, const TunnelPlan& plan, const TunnelLock* lock) {
    auto args = ownCommandLine();
    if (!args) return args.error();
    auto planFd = writeTunnelPlan(plan);
    if (!planFd) return planFd.error();

    const std::string named = std::string(kTunnelPlanFdVariable) + "=";
    const std::string lockNamed = std::string(kTunnelLockFdVariable) + "=";
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.substr(0, named.size()) != named && text.substr(0, lockNamed.size()) != lockNamed)
            env.emplace_back(text);
    }
    env.push_back(named + std::to_string(planFd.value().get()));

    // Nothing else starts between here and the exec, so only the tunnel
    // program inherits the plan and the lock.
    if (::fcntl(planFd.value().get(), F_SETFD, 0) != 0) return sysError("cannot hand over the tunnel plan");
    if (lock) {
        auto entry = lock->handOver();
        if (!entry) return entry.error();
        env.push_back(std::move(entry).value());
    }
    // What this program wrote must be out before the image is replaced.
    std::fflush(nullptr);
    auto argv = pointers(args.value());
    auto envp = pointers(env);
    ::execve(program.c_str(), argv.data(), envp.data());
    return sysError("cannot start the tunnel program " + program);
}

Status ConnectWireGuard(const std::string& commands, const std::string& ipv4, const std::string& ipv6,
                        const Vpnserver& vpnServer, const TunnelLock* lock) {
    // A kill switch that cannot be built ends the start before any change.
    if (Status st = hostnet::checkKillSwitchSupport(settings().killSwitch); !st) return st;
    // A run that was killed left its resolv.conf behind: put the original
    // back first, whatever becomes of this run. Only the lock's holder may:
    // without it, a live run's file would look like a killed run's.
    if (lock) hostnet::recoverTunnelDns(hostnet::ResolvConfPaths{});
    auto server = vpnServer.EndpointV4();
    if (!server) {
        // A failed lookup has printed its own line and the command ends
        // normally; a lookup without an address ("No IP") ends the run.
        if (server.error().reported()) return {};
        return server.error();
    }
    auto program = findTunnelProgram();
    if (!program) return program.error();

    TunnelPlan plan;
    plan.serverName = vpnServer.Name;
    plan.dns1 = vpnServer.DNS1;
    plan.dns2 = vpnServer.DNS2;
    plan.endpoint = server.value().endpoint;
    plan.address = server.value().address;
    plan.ipv4 = ipv4;
    plan.ipv6 = ipv6;
    plan.uapiConfig = uapiConfigText(commands, server.value().endpoint);
    return execTunnelProgram(program.value(), plan, lock);
}

}  // namespace velmora::vpn
