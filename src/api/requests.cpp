/*
 * Sends requests that carry a device token and judges each by one exact status. GET and DELETE
 * share a helper that folds a failed send, a broken body and a wrong status into one GetResult;
 * the public functions narrow that result, down to a plain Status for deleteDevice.
 */
#include "api/requests.h"

#include "api/backend.h"
#include "api/http_client.h"

namespace velmora::api {

namespace {

// One authenticated exchange; the status is looked at only after the whole
// body was read.
GetResult authenticated(const std::string& method, const std::string& url, const std::string& token,
                        long success, const ApiEnvironment& env) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers.push_back("Authorization: Token " + token);
    auto sent = getHtttpClientWithDoT(env).send(request);
    if (!sent) return GetResult{{}, sent.error(), 0};
    HttpResponse& answer = sent.value();
    // The status is given as 0 even if answer.status is set, so a cut-off body cannot pass for a
    // whole answer.
    if (answer.readError) return GetResult{std::move(answer.body), std::move(answer.readError), 0};
    GetResult out{std::move(answer.body), std::nullopt, answer.status};
    // Body and status stay filled beside this error, so callers can still tell a 401 from a 500.
    if (answer.status != success) out.err = Error("Response not " + std::to_string(success));
    return out;
}

}  // namespace

GetResult makeGetRequest(const std::string& url, const std::string& token, const ApiEnvironment& env) {
    return authenticated("GET", url, token, 200, env);
}

DeleteResult makeDeleteRequest(const std::string& url, const std::string& token, const ApiEnvironment& env) {
    GetResult r = authenticated("DELETE", url, token, 204, env);
    return DeleteResult{std::move(r.err), r.status};
}

Status deleteDevice(const std::string& token, const ApiEnvironment& env) {
    DeleteResult r = makeDeleteRequest(apiUrl("%s/api/delete_device/", backend(env)), token, env);
    if (r.err) return *r.err;
    return Status::ok();
}

}  // namespace velmora::api
