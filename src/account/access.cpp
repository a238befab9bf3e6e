#include "account/access.h"

#include "platform/logger.h"

namespace velmora {

Result<bool> checkAccess(config& cfg, AccountService& service) {
    auto info = service.deviceInfo(cfg.Token);
    if (!info) {
        log::println("Error getting device info:", info.message());
        return info.error();
    }
    auto same = isSameHost(info.value().regdev, service.identity());
    if (!same) return same.error();  // undecidable: nothing is deleted
    if (same.value()) return true;

    log::line("Device is not same as registered device");
    // The line above is all the user is told; the run ends with status 1.
    if (Status st = service.deleteDevice(cfg.Token); !st) return Error::alreadyReported(st.message());
    cfg.Token.clear();
    (void)cfg.saveToken();  // the device is gone either way
    return false;
}

Result<bool> openSession(config& cfg, AccountService& service, std::FILE* out) {
    if (Status st = cfg.loadToken(); !st || cfg.Token.empty()) {
        std::fputs("You are not logged in\n", out);
        std::fflush(out);
        return false;
    }
    auto access = checkAccess(cfg, service);
    if (!access) {
        if (access.error().reported()) return access.error();
        log::println("Error checking access:", access.message());
        return false;
    }
    if (!access.value()) {
        log::line("Please login first");
        return false;
    }
    return true;
}

}  // namespace velmora
