// The HTTPS client of the API: every host name is resolved over DNS over
// TLS by our stub resolver, and only its first address is dialled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/api_environment.h"
#include "platform/result.h"

namespace velmora::api {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent with its length when set
};

struct HttpResponse {
    long status = 0;
    std::string body;  // the whole body, or what arrived before `readError`
    // Set when the answer's head arrived but reading its body failed
    // (connection broken, body larger than the bound, time limit).
    std::optional<Error> readError;
};

// One client per request; it owns copies of its settings and caches
// nothing (no connection, no DNS answer outlives `send`).
class HttpClient {
public:
    explicit HttpClient(ApiEnvironment env) : env_(std::move(env)) {}

    // Sends one request over HTTP/1.1 and TLS (certificate verified for the
    // URL's host against env.roots; no proxy; redirects not followed). An
    // error means nothing usable arrived: an unparsable URL, the host
    // lookup ("no addresses found for host %s" among others), connect,
    // TLS or the answer's head.
    Result<HttpResponse> send(const HttpRequest& request) const;

private:
    ApiEnvironment env_;
};

// A new client for one request.
HttpClient getHtttpClientWithDoT(const ApiEnvironment& env = ApiEnvironment::fromSettings());

}  // namespace velmora::api
