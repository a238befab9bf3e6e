/*
 * Fetches the device information and decodes its JSON body. fetchDeviceInfo puts the path behind
 * the URL from backend and parses the body only when makeGetRequest reported no error;
 * getDeviceInfo drops the status.
 */
#include "api/device_info.h"

#include "api/backend.h"
#include "api/requests.h"
#include "platform/json_decode.h"

namespace velmora::api {

Result<DeviceInformation> parseDeviceInfoJSON(std::string_view data) {
    auto doc = json::openObject(data);
    if (!doc) return doc.error();
    json::ObjectReader& r = doc.value();
    DeviceInformation out;
    json::ObjectReader cust = r.object("customer");
    out.Customer.Id = cust.float32("id");
    out.Customer.FirstName = cust.string("first_name");
    out.pin = r.string("pin");
    out.deviceInfo.Regdev = r.object("device_info").string("regdev");
    // The reads above are not checked one by one; the reader's status is asked once, after the
    // last of them.
    if (!r.ok()) return r.status().error();  // values decoded before are dropped
    return out;
}

DeviceInfoReply fetchDeviceInfo(const std::string& token, const ApiEnvironment& env) {
    GetResult got = makeGetRequest(apiUrl("%s/api/get_device_info/", backend(env)), token, env);
    if (got.err) return {*got.err, got.status};
    // The status stays beside a decoding error, so a caller can tell a bad body from a failed
    // request.
    return {parseDeviceInfoJSON(got.body), got.status};
}

Result<DeviceInformation> getDeviceInfo(const std::string& token, const ApiEnvironment& env) {
    return fetchDeviceInfo(token, env).info;
}

}  // namespace velmora::api
