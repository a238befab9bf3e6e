// The proxy catalogue: the locations the service offers to this device.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "proxy/proxy_records.h"

namespace velmora::proxy {

// The catalogue's path on the service, after the backend's base URL.
inline constexpr std::string_view kProxyListPath = "%s/api/v2/get_device_ssr/";

// Decodes the proxy-list answer: a JSON array of locations (a JSON null is
// an empty list). Keys match without regard to letter case; absent and
// null values are empty; a value of the wrong JSON type anywhere fails the
// whole decoding. "routing", "outbounds" and "settings" keep the answer's
// exact bytes.
Result<std::vector<ProxyServer>> parseProxyList(std::string_view body);

// Fetches and decodes the catalogue with the stored token. The fetch's or
// the decoder's error unchanged.
Result<std::vector<ProxyServer>> getProxyes(const std::string& token);

// "\033[32m\nAvailable countries:\033[0m\n", then each name on its own line.
void printCountryOptions(const std::vector<ProxyServer>& proxyServerList, std::FILE* out = stdout);

}  // namespace velmora::proxy
