#include "account/login.h"

#include <fmt/format.h>

#include <utility>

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
    // A token file that reads without error skips registration, even when
    // its token is empty: the first poll then fails and registers.
    if (Status st = cfg.loadToken(); !st) {
        auto pin = regDevice(cfg, service);
        if (!pin) return pin.error();
        printPrompt(out, pin.value(), linkDrawn);
    }

    Ticker ticker = startTicker();
    std::string firstName;
    for (;;) {
        std::string pin;
        float customerId = 0;
        if (auto info = service.deviceInfo(cfg.Token); !info) {
            // A token the service no longer knows: register anew.
            auto newPin = regDevice(cfg, service);
            if (!newPin) return newPin.error();
            pin = newPin.value();
        } else {
            pin = info.value().pin;
            customerId = info.value().customerId;
            firstName = info.value().firstName;
        }
        // Any non-zero id is a bound customer, fractions and negatives too.
        if (customerId != 0) break;
        printPrompt(out, pin, linkDrawn);
        ticker.wait();
    }
    fmt::print(out, "\r\nLogged in as {}\n", terminalSafe(firstName));
    std::fflush(out);
    return {};
}

}  // namespace velmora
