// Keeps the tunnel's /etc/resolv.conf in place while the tunnel runs. A
// DHCP client renewing its lease replaces the file (`mv -f new
// /etc/resolv.conf`) every few hours; left alone, lookups would go to the
// LAN's resolver again for the rest of the run. The watch notices it
// (inotify on the file's directory), keeps the newcomer as the file to
// restore at the stop, puts the tunnel's file back and says so in one line.
#pragma once

#include <memory>
#include <thread>

#include "hostnet/dns/resolv_conf_swap.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"

namespace velmora::hostnet {

class ResolvConfWatch {
public:
    // Watches on a thread of its own, which alone uses `swap` until the
    // watch is destroyed (which stops and joins it).
    static Result<std::unique_ptr<ResolvConfWatch>> start(ResolvConfSwap& swap);

    ~ResolvConfWatch();
    ResolvConfWatch(const ResolvConfWatch&) = delete;
    ResolvConfWatch& operator=(const ResolvConfWatch&) = delete;

private:
    ResolvConfWatch(ResolvConfSwap& swap, UniqueFd inotify) : swap_(swap), inotify_(std::move(inotify)) {}
    void run();
    ResolvConfSwap& swap_;
    UniqueFd inotify_;
    WakeEvent stop_;
    std::thread thread_;
};

}  // namespace velmora::hostnet
