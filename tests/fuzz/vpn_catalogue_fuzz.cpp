// libFuzzer target for the VPN catalogue: any bytes as the service's answer,
// checked and decoded; every decoded server's derived values are formed and
// its name made terminal-safe. Must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal_safe.h"
#include "vpn/vpn_catalogue.h"

namespace {

// No network: every host has one address.
velmora::Result<std::vector<std::string>> oneAddress(const std::string&) {
    return std::vector<std::string>{"192.0.2.1"};
}

bool holdsControlByte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An IPv6 endpoint's error goes to standard output; libFuzzer speaks on
    // standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)velmora::vpn::checkTunnelsBody(body);
    auto list = velmora::vpn::parseVPNJSON(body);
    if (!list) return 0;
    for (const velmora::vpn::Vpnserver& s : list.value().Servers) {
        s.NamePretty();
        s.Domain();
        s.port();
        if (auto e = s.EndpointV4(oneAddress); e && e.value().address.empty()) std::abort();
        if (holdsControlByte(velmora::terminalSafe(s.Name))) std::abort();
    }
    return 0;
}
