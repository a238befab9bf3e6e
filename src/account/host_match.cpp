#include "account/host_match.h"

#include "api/device_identity.h"

namespace velmora {

Result<bool> isSameHost(const std::string& regdev, const std::vector<IdentityReading>& sources) {
    auto registered = api::hostIdFromRegDev(regdev);
    if (!registered) return registered.error();

    const IdentityReading* unreadable = nullptr;  // the first one before the source in use
    bool sourceInUse = false;
    for (const IdentityReading& r : sources) {
        if (r.state == IdentityReading::State::Value) {
            if (r.value == registered.value()) return true;
            sourceInUse = true;
        } else if (r.state == IdentityReading::State::Unreadable && !sourceInUse && unreadable == nullptr) {
            unreadable = &r;
        }
    }
    // No source gives an identifier: the current one is the empty text.
    if (!sourceInUse && registered.value().empty()) return true;
    if (unreadable != nullptr)
        return Error("cannot tell whether this is the host that logged in: " + unreadable->source +
                     " could not be read (" + unreadable->error + "); run as the user who logged in");
    return false;
}

}  // namespace velmora
