// This computer's identity as the service knows it: the registration string
// "linux:<host id>:<host name>:<version>" and its HMAC-SHA256 signature.
#pragma once

#include <string>

#include "api/api_environment.h"
#include "api/identity_sources.h"
#include "platform/result.h"

namespace velmora::api {

struct DeviceModel {
    std::string platform;  // "linux"
    std::string hostId;
    std::string deviceName;  // the kernel's host name
};

// Host information, queried anew on every call. When the host name cannot
// be obtained at all, all three fields are empty.
DeviceModel getDeviceModel(const IdentitySources& sources = IdentitySources::system());

// HMAC-SHA256 of `message` under `clientKey`, as 64 lower-case hex digits.
std::string generateHash(const std::string& message, const std::string& clientKey);
std::string generateHash(const std::string& message);  // key from the settings

struct RegDev {
    std::string regDev;
    std::string hashCheck;
};

// The registration string of this computer for `version` and its signature.
RegDev getRegDev(const std::string& version, const ApiEnvironment& env = ApiEnvironment::fromSettings());

// The host-identifier field (the second ":"-separated piece) of a
// registration string; an error when the string holds no ":".
Result<std::string> hostIdFromRegDev(const std::string& regDev);

}  // namespace velmora::api
