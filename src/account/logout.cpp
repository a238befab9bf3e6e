/*
 * Runs the logout dialogue: load the token, ask, delete the device at the service, then blank the
 * local token even when that deletion fails.
 */
#include "account/logout.h"

#include <sstream>

#include "platform/logger.h"
#include "platform/settings.h"

namespace velmora {

std::string readFirstWord(std::istream& in) {
    std::string line;
    if (!std::getline(in, line) && line.empty()) return {};
    std::istringstream words(line);
    std::string word;
    words >> word;
    return word;
}

Status runLogout(config& cfg, AccountService& service, std::istream& in, std::FILE* out) {
    if (Status st = cfg.loadToken(); !st || cfg.Token.empty()) {
        std::fputs("You are not logged in\n", out);
        std::fflush(out);
        return {};
    }
    std::fputs("Do you want to logout? [y/N]\n", out);
    std::fflush(out);
    // Exactly "y" confirms; "Y", "yes", an empty line and end of input all cancel with success.
    if (readFirstWord(in) != "y") return {};

    if (Status st = service.deleteDevice(cfg.Token); !st)
        log::printf("Could not delete device, please remove it from Telegra Bot {} using /device command.",
                    settings().telegramBotLink);
    // Cleared after deleteDevice, which needs it; the saved empty token then reads as not logged
    // in.
    cfg.Token.clear();
    (void)cfg.saveToken();  // a failed save is not reported
    std::fputs("Logged out\n", out);
    std::fflush(out);
    return {};
}

}  // namespace velmora
