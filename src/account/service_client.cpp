// The account commands wired to the real service: the API client and this
// computer's identity files.
#include <iostream>

#include "account/access.h"
#include "account/login.h"
#include "account/logout.h"
#include "api/device_identity.h"
#include "api/device_info.h"
#include "api/registration.h"
#include "api/requests.h"

namespace velmora {
namespace {

// The statuses with which the service says it does not know a token.
bool tokenUnknownStatus(long status) { return status == 401 || status == 403 || status == 404; }

// Adapts the API client's replies to the account types. The environment is its sole state; callers
// pass the token with every request that needs one.
class ServiceClient : public AccountService {
public:
    explicit ServiceClient(api::ApiEnvironment env) : env_(std::move(env)) {}

    Result<Registration> registerDevice() override {
        api::RegDev dev = api::getRegDev(kClientVersion, env_);
        auto reg = api::regTrhoghAPI(dev.regDev, dev.hashCheck, env_);
        if (!reg) return reg.error();
        return Registration{reg.value().token, reg.value().pin};
    }

    DeviceInfoAnswer deviceInfoAnswer(const std::string& token) override {
        api::DeviceInfoReply reply = api::fetchDeviceInfo(token, env_);
        // The HTTP status decides what runLogin does next: a 404 marks the token unknown and leads
        // to a new registration, while a 500 keeps the token and pin for another try.
        if (!reply.info) return {reply.info.error(), tokenUnknownStatus(reply.status)};
        const api::DeviceInformation& i = reply.info.value();
        return DeviceState{i.pin, i.Customer.Id, i.Customer.FirstName, i.deviceInfo.Regdev};
    }

    Status deleteDevice(const std::string& token) override { return api::deleteDevice(token, env_); }

    // Keeps the order of the sources, because isSameHost depends on it. With "a" registered, an
    // unreadable source followed by the value "b" gives an error, but "b" followed by an
    // unreadable source gives a certain mismatch, on which checkAccess deletes the device.
    std::vector<IdentityReading> identity() override {
        std::vector<IdentityReading> out;
        for (const api::IdentitySource& s : api::readIdentitySources(env_.identity)) {
            IdentityReading r;
            r.source = s.path;
            r.error = s.error;
            // A source marked Found but without a value falls through both branches and keeps the
            // default state, Absent.
            if (s.state == api::IdentitySource::State::Found && s.value) {
                r.state = IdentityReading::State::Value;
                r.value = *s.value;
            } else if (s.state == api::IdentitySource::State::Unreadable) {
                r.state = IdentityReading::State::Unreadable;
            }
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    api::ApiEnvironment env_;
};

}  // namespace

std::unique_ptr<AccountService> makeServiceClient(api::ApiEnvironment env) {
    return std::make_unique<ServiceClient>(std::move(env));
}

std::unique_ptr<AccountService> makeServiceClient() { return makeServiceClient(api::ApiEnvironment::fromSettings()); }

Status login(const CommandContext&, config& cfg) {
    // The temporary client lives until runLogin returns, so the reference stays valid through the
    // whole polling loop. The ticker is made inside the callback so that its five-second grid
    // starts after any registration, not before it.
    return runLogin(cfg, *makeServiceClient(), [] { return Ticker(kLoginPollPeriod); }, stdout);
}

Result<bool> checkAccess(config& cfg) { return checkAccess(cfg, *makeServiceClient()); }

Result<bool> openSession(config& cfg) { return openSession(cfg, *makeServiceClient(), stdout); }

Status logout(const CommandContext&, config& cfg) { return runLogout(cfg, *makeServiceClient(), std::cin, stdout); }

}  // namespace velmora
