// The device information: which customer the device is bound to, its pin,
// and the registration string the service holds for it.
#pragma once

#include <string>
#include <string_view>

#include "api/api_environment.h"
#include "api/identity_sources.h"
#include "platform/result.h"

namespace velmora::api {

struct customer {
    float Id = 0;  // 0 when no customer is bound
    std::string FirstName;
};

struct DeviceInfo {
    std::string Regdev;

    // The host-identifier field of Regdev; an error when Regdev holds no ":".
    Result<std::string> HostID() const;
    // Whether that field equals this computer's host identifier byte for
    // byte; an error (never false) when Regdev holds no ":".
    Result<bool> IsSameAsCurrentHostID(const IdentitySources& sources = IdentitySources::system()) const;
};

struct DeviceInformation {
    std::string pin;
    customer Customer;
    DeviceInfo deviceInfo;
};

// getDeviceInfo with the answer's HTTP status beside it: 0 when no whole
// answer arrived, 200 also when the body did not decode.
struct DeviceInfoReply {
    Result<DeviceInformation> info;
    long status = 0;
};
DeviceInfoReply fetchDeviceInfo(const std::string& token, const ApiEnvironment& env = ApiEnvironment::fromSettings());

// GET "%s/api/get_device_info/" with the token, then the body decoded.
Result<DeviceInformation> getDeviceInfo(const std::string& token,
                                        const ApiEnvironment& env = ApiEnvironment::fromSettings());

// Decodes {"customer":{"id":..,"first_name":..},"pin":..,"device_info":{"regdev":..}}.
// A JSON null body gives zero values and no error.
Result<DeviceInformation> parseDeviceInfoJSON(std::string_view data);

}  // namespace velmora::api
