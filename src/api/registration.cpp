/*
 * Registers the device with the service and returns the token and pin from the answer.
 * regTrhoghAPI sends the JSON from registrationBody as a PUT, then rules out failures in order: no
 * answer, a body cut short, a status other than 201, JSON of the wrong shape. member takes each
 * field out of the decoded object.
 */
#include "api/registration.h"

#include <nlohmann/json.hpp>

#include "api/backend.h"
#include "api/http_client.h"
#include "platform/json_decode.h"

namespace velmora::api {

namespace {

// The answer is decoded as a map, so its keys match exactly; the value must
// be a JSON string.
Result<std::string> member(const json::ObjectReader& answer, const std::string& key) {
    const json::Value* found = nullptr;
    // The scan does not stop at a match, so if members holds a key twice, the later one is used.
    for (const auto& [k, v] : answer.members()) {
        if (k == key) found = &v;
    }
    if (found == nullptr) return Error("could not register: the answer holds no \"" + key + "\"");
    if (found->kind() != json::Kind::String) {
        return Error("could not register: \"" + key + "\" in the answer is " + json::kindName(found->kind()) +
                     ", not a string");
    }
    return json::stringValue(*found);
}

}  // namespace

std::string registrationBody(const std::string& regDev, const std::string& hashCheck) {
    // nlohmann's default object keeps keys sorted: "hash_check", "regdev".
    nlohmann::json body = {{"hash_check", hashCheck}, {"regdev", regDev}};
    // The output is compact, on one line. The replace handler writes U+FFFD for invalid UTF-8,
    // where the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Registration> regTrhoghAPI(const std::string& regDev, const std::string& hashCheck, const ApiEnvironment& env) {
    HttpRequest request;
    request.method = "PUT";
    request.url = apiUrl("%s/api/register_new_device/", backend(env));
    request.headers.push_back("Content-Type: application/json");
    request.body = registrationBody(regDev, hashCheck);

    auto sent = getHtttpClientWithDoT(env).send(request);
    if (!sent) return sent.error();
    const HttpResponse& answer = sent.value();
    // A broken body can come with status 201, so this check must precede the parsing.
    if (answer.readError) return *answer.readError;
    if (answer.status != 201) return Error("could not register");

    auto doc = json::parse(answer.body);
    if (!doc) return doc.error();
    // Checking the kind first lets an array or null be reported by its kind.
    if (doc.value().kind() != json::Kind::Object) {
        return Error(std::string("could not register: the answer is ") + json::kindName(doc.value().kind()) +
                     ", not an object");
    }
    auto object = json::openObject(doc.value());
    if (!object) return object.error();
    auto token = member(object.value(), "token");
    if (!token) return token.error();
    auto pin = member(object.value(), "pin");
    // An empty pin is accepted, unlike an empty token.
    if (!pin) return pin.error();
    // Without a token the device could never be used; the answer is broken.
    if (token.value().empty()) return Error("could not register: the answer holds an empty token");
    return Registration{std::move(token.value()), std::move(pin.value())};
}

}  // namespace velmora::api
