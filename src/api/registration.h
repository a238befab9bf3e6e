// Registering this computer as a device: PUT "%s/api/register_new_device/".
#pragma once

#include <string>

#include "api/api_environment.h"
#include "platform/result.h"

namespace velmora::api {

struct Registration {
    std::string token;  // never empty on success
    std::string pin;
};

// The request body: {"hash_check":"...","regdev":"..."} with no white space.
std::string registrationBody(const std::string& regDev, const std::string& hashCheck);

// Sends the registration. Status 201 is the only success (any other gives
// "could not register"); its body must be a JSON object with the strings
// "token" (not empty) and "pin", other members ignored.
Result<Registration> regTrhoghAPI(const std::string& regDev, const std::string& hashCheck,
                                  const ApiEnvironment& env = ApiEnvironment::fromSettings());

}  // namespace velmora::api
