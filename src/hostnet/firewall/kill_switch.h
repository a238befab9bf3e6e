// The kill switch of a tunnel run, and the queries `vpn stop` needs. The
// table stays in place when a run ends without its teardown: the machine
// stays offline rather than leaking, until a new run takes it over or
// lifts it, or `vpn stop` lifts it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "platform/settings.h"

namespace velmora::hostnet {

// Checks that nftables can hold the table for `mode` (always true for Off):
// the library loads and the kernel lists its tables. The error is the line
// that ends the start.
Status checkKillSwitchSupport(KillSwitchMode mode);

// Whether the table of ours is in place; false where the library is
// missing (there can be none).
Result<bool> killSwitchInPlace();

// Removes the table of ours; true when there was one. Where the library
// is missing there can be none.
Result<bool> liftKillSwitch(bool requireNftables = false);

class KillSwitch {
public:
    // Before anything changes. With On or AllowLan, the error says why
    // nftables cannot hold the table. With Off, a table that a run left
    // behind is lifted, with one line saying so.
    static Result<KillSwitch> prepare(KillSwitchMode mode);
    ~KillSwitch();
    KillSwitch(KillSwitch&& other) noexcept;
    KillSwitch& operator=(KillSwitch&&) = delete;
    KillSwitch(const KillSwitch&) = delete;

    // Puts the block in place in one transaction (replacing one a killed
    // run left), with one line; nothing with Off. `endpoint` is the
    // server's "IP:port".
    Status engage(const std::string& tunnelInterface, const std::string& endpoint);
    // The run is up: from here on every end of it lifts the block.
    void runStarted() { started_ = true; }
    // The clean stop: lifts the block, with one line.
    void lift();
    KillSwitchMode mode() const { return mode_; }

private:
    explicit KillSwitch(KillSwitchMode mode) : mode_(mode) {}
    KillSwitchMode mode_;
    bool engaged_ = false;
    bool tookOver_ = false;  // the block of a run that did not stop was in place
    bool started_ = false;
};

}  // namespace velmora::hostnet
