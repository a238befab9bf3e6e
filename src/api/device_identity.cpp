/*
 * Builds the colon-separated string that identifies this computer, signs it, and reads the host
 * identifier back out of such a string. getRegDev joins the fields of getDeviceModel and signs the
 * result with generateHash. The DeviceInfo methods go the other way: they cut the identifier out
 * of a stored string and compare it with the current one.
 */
#include "api/device_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include "api/device_info.h"
#include "platform/terminal_safe.h"

namespace velmora::api {

DeviceModel getDeviceModel(const IdentitySources& sources) {
    struct utsname names {};
    if (uname(&names) != 0) return {};  // no host information at all
    return DeviceModel{"linux", currentHostId(sources), names.nodename};
}

std::string generateHash(const std::string& message, const std::string& clientKey) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), clientKey.data(), static_cast<int>(clientKey.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high four bits come first, so the byte 0x3a becomes "3a".
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0x0f];
    }
    return out;
}

std::string generateHash(const std::string& message) {
    return generateHash(message, settings().clientKey);
}

RegDev getRegDev(const std::string& version, const ApiEnvironment& env) {
    DeviceModel m = getDeviceModel(env.identity);
    std::string regDev = m.platform + ":" + m.hostId + ":" + m.deviceName + ":" + version;
    // The signature covers these exact bytes, so a changed string needs a new hash.
    return RegDev{regDev, generateHash(regDev, env.clientKey)};
}

Result<std::string> hostIdFromRegDev(const std::string& regDev) {
    size_t first = regDev.find(':');
    if (first == std::string::npos) {
        return Error("the registered device string \"" + terminalSafe(regDev) + "\" has no host identifier");
    }
    // For "linux:abc:box:1.0" first is 5 and second is 9, so substr(6, 3) gives "abc". Without a
    // second colon the rest of the string is taken.
    size_t second = regDev.find(':', first + 1);
    return regDev.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

Result<std::string> DeviceInfo::HostID() const {
    return hostIdFromRegDev(Regdev);
}

Result<bool> DeviceInfo::IsSameAsCurrentHostID(const IdentitySources& sources) const {
    auto registered = HostID();
    if (!registered) return registered.error();
    return registered.value() == getDeviceModel(sources).hostId;
}

}  // namespace velmora::api
