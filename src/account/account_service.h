// What the account commands need from the service and from this computer,
// behind one small interface: the real one talks to the API client, and
// tests can put a fake in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account/host_match.h"
#include "api/api_environment.h"
#include "platform/result.h"

namespace velmora {

// The client version that ends the registration string.
inline constexpr const char* kClientVersion = "0.0.1";

struct Registration {
    std::string token;
    std::string pin;
};

// The device as the service holds it, for one token.
struct DeviceState {
    std::string pin;
    float customerId = 0;  // 0 while no customer is bound
    std::string firstName;
    std::string regdev;  // the registered device string
};

// A device-information answer. A failure says whether the service does not
// know the token (401, 403 or 404): only then is a new registration due;
// any other failure (a 500, a 429, a time-out, a body of the wrong shape)
// may pass.
struct DeviceInfoAnswer {
    DeviceInfoAnswer(DeviceState s) : state(std::move(s)) {}  // NOLINT: implicit by design
    DeviceInfoAnswer(Error e, bool unknown = false)           // NOLINT: implicit by design
        : state(std::move(e)), tokenUnknown(unknown) {}
    Result<DeviceState> state;
    bool tokenUnknown = false;
};

class AccountService {
public:
    virtual ~AccountService() = default;
    // Registers this computer (its registration string for kClientVersion,
    // signed) and gives the new token and pin.
    virtual Result<Registration> registerDevice() = 0;
    virtual DeviceInfoAnswer deviceInfoAnswer(const std::string& token) = 0;
    // The same, for callers that treat every failure alike.
    Result<DeviceState> deviceInfo(const std::string& token) { return deviceInfoAnswer(token).state; }
    // Ok exactly when the service confirmed the deletion.
    virtual Status deleteDevice(const std::string& token) = 0;
    // This computer's identity sources, read now, in priority order.
    virtual std::vector<IdentityReading> identity() = 0;
};

// The service reached through the API client, with this computer's
// identity sources; or with another environment (tests point it at their
// own servers and identity files).
std::unique_ptr<AccountService> makeServiceClient();
std::unique_ptr<AccountService> makeServiceClient(api::ApiEnvironment env);

}  // namespace velmora
