// Loopback port probes shared by the engine and proxy tests.
#pragma once

#include "platform/unique_fd.h"

namespace velmora::test {

// True when something accepts TCP connections on 127.0.0.1:port.
bool acceptsOn(int port);

// An ephemeral loopback port, free when this returns.
int ephemeralPort();

// A TCP listener on 127.0.0.1:port held until destruction (invalid when the
// port could not be taken).
class HeldPort {
public:
    explicit HeldPort(int port);
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

}  // namespace velmora::test
