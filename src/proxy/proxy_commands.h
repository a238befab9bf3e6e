// The handlers of "proxy list" and "proxy start <country>".
#pragma once

#include <string_view>
#include <vector>

#include "account/command_context.h"
#include "account/config.h"
#include "platform/result.h"
#include "proxy/proxy_records.h"

namespace velmora::proxy {

// "proxy list": the shared opening, then the catalogue's names. Failures
// are reported here; the result is always ok.
Status listProxies(const CommandContext& c, config& cfg);

// "proxy start <country>": tests the location's configurations, serves the
// first working one on cfg.Port until SIGINT, SIGTERM, SIGHUP or SIGQUIT. Handled failures
// give ok; the engine library missing, or the chosen configuration failing
// to start on the user's port, give an error (exit status 1).
Status connectProxy(const CommandContext& c, config& cfg);

// The first location named exactly `country` (letter case counts), or
// "country not found".
Result<ProxyServer> getProxyServerFromCountryName(const std::vector<ProxyServer>& proxyServerList,
                                                  std::string_view country);

}  // namespace velmora::proxy
