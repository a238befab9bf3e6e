// Backend discovery: the base URL every API request puts its path behind.
#pragma once

#include <string>
#include <string_view>

#include "api/api_environment.h"

namespace velmora::api {

// "https://" and the backend host, no trailing slash. Makes a fresh TXT
// query for primaryApiHost on every call; when the query fails, or its text
// is empty or not a host name with an optional port, the fallback backend
// host is used. Never fails.
std::string backend(const ApiEnvironment& env = ApiEnvironment::fromSettings());

// True for "name.example" or "name.example:8443": DNS labels of letters,
// digits and inner hyphens, and an optional decimal port 1-65535.
bool isHostWithOptionalPort(std::string_view text);

// `pathFormat` with its leading "%s" replaced by `base`, e.g.
// apiUrl("%s/api/get_device_info/", backend()).
std::string apiUrl(std::string_view pathFormat, std::string_view base);

}  // namespace velmora::api
