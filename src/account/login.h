// The login command: register when no token is stored, show the pin for
// the bot, and poll the device information every 5 seconds until a
// customer is bound to the device; then greet the customer.
#pragma once

#include <cstdio>
#include <functional>

#include "account/account_service.h"
#include "account/command_context.h"
#include "account/config.h"
#include "account/ticker.h"
#include "platform/result.h"

namespace velmora {

// The pause between two device-information requests.
inline constexpr std::chrono::seconds kLoginPollPeriod{5};

// The handler of "login".
Status login(const CommandContext& c, config& cfg);

// Registers this computer and stores the new token in `cfg` and the token
// file; gives the new pin. Failures are logged here and given back.
Result<std::string> regDevice(config& cfg, AccountService& service);

// The login flow on its parts: `startTicker` is called once, right before
// the first device-information request; prompts go to `out`.
Status runLogin(config& cfg, AccountService& service, const std::function<Ticker()>& startTicker, std::FILE* out);

}  // namespace velmora
