// The tunnel program: the running part of `vpn start`. velmora-cli fetches
// what the tunnel needs and then replaces itself with this program, which
// links only what a running tunnel uses (the WireGuard device, netlink),
// so the process that stays up for hours maps no TLS or HTTP
// library. It takes over the process as it is: pid, terminal, signals.
// The tunnel also starts it as a short-lived helper for the calls to
// systemd-resolved, which need libsystemd.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "platform/settings.h"
#include "platform/signals.h"
#include "hostnet/dns/resolved_link_dns.h"
#include "vpn/tunnel.h"
#include "vpn/tunnel_lock.h"
#include "vpn/tunnel_plan.h"
#include "wireguard/runtime/cipher_probe.h"
#include "wireguard/runtime/tun_device.h"

int main(int argc, char** argv) {
    using namespace velmora;
    // Started again by the tunnel itself for the systemd-resolved calls.
    if (argc > 1 && std::string(argv[1]) == hostnet::kResolvedHelperFlag)
        return hostnet::resolvedHelperMain(std::vector<std::string>(argv + 2, argv + argc));
    // And to time the data-message libraries before the device starts.
    if (argc == 2 && std::string(argv[1]) == wg::kCipherProbeFlag) return wg::cipherProbeMain();

    installSignalFanout();
    // The process keeps the name it had, so it is found as before.
    ::prctl(PR_SET_NAME, "velmora-cli");

    if (const Result<Settings>& read = processSettings(); !read) {
        log::line(read.message());
        return 1;
    }
    const char* handed = std::getenv(vpn::kTunnelPlanFdVariable);
    if (handed == nullptr) {
        log::line("velmora-tunnel runs only as part of `velmora-cli vpn start`");
        return 1;
    }
    auto fd = wg::parseFdNumber(handed);
    ::unsetenv(vpn::kTunnelPlanFdVariable);
    if (!fd) {
        log::line("the tunnel plan's descriptor: " + fd.message());
        return 1;
    }
    auto plan = [&] {
        UniqueFd owned(fd.value());
        return vpn::readTunnelPlan(owned.get());
    }();
    if (!plan) {
        log::line(plan.message());
        return 1;
    }

    // The tunnel lock that `vpn start` took, held until the teardown is done.
    std::optional<vpn::TunnelLock> lock;
    if (const char* lockFd = std::getenv(vpn::kTunnelLockFdVariable)) {
        auto adopted = vpn::TunnelLock::adopt(lockFd);
        ::unsetenv(vpn::kTunnelLockFdVariable);
        if (!adopted) {
            log::line(adopted.message());
            return 1;
        }
        lock.emplace(std::move(adopted).value());
    }

    Status st = vpn::runTunnel(plan.value());
    int status = 0;
    if (!st) {
        if (!st.error().reported()) log::line(st.message());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
