/*
 * Returns the first path from privateFileCandidates() that this process may execute, in the order
 * given, and gathers the rejected ones for the error text.
 */
#include "vpn/tunnel_program.h"

#include <unistd.h>

#include <vector>

#include "platform/private_files.h"

namespace velmora::vpn {

Result<std::string> findTunnelProgram() {
    const std::vector<std::string> places = privateFileCandidates(kTunnelProgramName);
    std::string looked;
    for (const std::string& place : places) {
        if (::access(place.c_str(), X_OK) == 0) return place;
        looked += (looked.empty() ? "" : ", ") + place;
    }
    return Error("cannot find the tunnel program (looked at " + looked + ")");
}

}  // namespace velmora::vpn
