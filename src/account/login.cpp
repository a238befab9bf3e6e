#include "account/login.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "account/bot_link_qr.h"
#include "platform/colors.h"
#include "platform/logger.h"
#include "platform/settings.h"
#include "platform/terminal_safe.h"

namespace velmora {
namespace {

// The first prompt of a run on a terminal comes after the bot link's QR code.
void printPrompt(std::FILE* out, const std::string& pin, bool& linkDrawn) {
    if (!std::exchange(linkDrawn, true)) drawLinkOnTerminal(out, settings().telegramBotLink);
    fmt::print(out, "\rPlease send pin {} to Telegram Bot {} ", green(terminalSafe(pin)), settings().telegramBotLink);
    std::fflush(out);
}

}  // namespace

Result<std::string> regDevice(config& cfg, AccountService& service) {
    auto reg = service.registerDevice();
    if (!reg) {
        log::println("Error registering device:", reg.message());
        return reg.error();
    }
    cfg.Token = reg.value().token;
    if (Status st = cfg.saveToken(); !st) {
        log::println("Error saving token:", st.message());
        return st.error();
    }
    return reg.value().pin;
}

Status runLogin(config& cfg, AccountService& service, const std::function<Ticker()>& startTicker, std::FILE* out) {
    bool linkDrawn = false;
    std::optional<std::string> pin;  // the pin shown last
    // A token file that reads without error skips registration, even when
    // its token is empty: the first poll then registers.
    if (Status st = cfg.loadToken(); !st) {
        auto registered = regDevice(cfg, service);
        if (!registered) return registered.error();
        pin = registered.value();
        printPrompt(out, *pin, linkDrawn);
    }

    Ticker ticker = startTicker();
    std::string firstName;
    for (;;) {
        float customerId = 0;
        DeviceInfoAnswer answer = service.deviceInfoAnswer(cfg.Token);
        if (!answer.state && (answer.tokenUnknown || cfg.Token.empty())) {
            // The service does not know the token: register anew.
            auto registered = regDevice(cfg, service);
            if (!registered) return registered.error();
            pin = registered.value();
        } else if (!answer.state) {
            // A passing failure: the same token and pin at the next tick,
            // so a pin the user may have just sent to the bot stays good.
            log::println("Error getting device info:", answer.state.message());
        } else {
            pin = answer.state.value().pin;
            customerId = answer.state.value().customerId;
            firstName = answer.state.value().firstName;
        }
        // Any non-zero id is a bound customer, fractions and negatives too.
        if (customerId != 0) break;
        if (pin) printPrompt(out, *pin, linkDrawn);
        ticker.wait();
    }
    fmt::print(out, "\r\nLogged in as {}\n", terminalSafe(firstName));
    std::fflush(out);
    return {};
}

}  // namespace velmora
