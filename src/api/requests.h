// Requests made for a logged-in device, with its token, each judged by one
// success status. The token never appears in an error text.
#pragma once

#include <optional>
#include <string>

#include "api/api_environment.h"
#include "platform/result.h"

namespace velmora::api {

struct GetResult {
    std::string body;         // the body (also beside "Response not 200"); the bytes so far on a read error
    std::optional<Error> err;  // none exactly on status 200
    long status = 0;           // 0 when no whole answer arrived
};

struct DeleteResult {
    std::optional<Error> err;  // none exactly on status 204
    long status = 0;
};

// GET `url` with "Authorization: Token <token>". Status 200 is the only
// success; any other gives "Response not 200" with the body and status.
GetResult makeGetRequest(const std::string& url, const std::string& token,
                         const ApiEnvironment& env = ApiEnvironment::fromSettings());

// DELETE `url` with the token; 204 is the only success, any other status
// gives "Response not 204".
DeleteResult makeDeleteRequest(const std::string& url, const std::string& token,
                               const ApiEnvironment& env = ApiEnvironment::fromSettings());

// Unregisters this device at the service: DELETE "%s/api/delete_device/".
Status deleteDevice(const std::string& token, const ApiEnvironment& env = ApiEnvironment::fromSettings());

}  // namespace velmora::api
