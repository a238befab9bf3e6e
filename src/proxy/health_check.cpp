#include "proxy/health_check.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "api/curl_trust.h"
#include "platform/curl_global.h"
#include "platform/port_text.h"
#include "platform/settings.h"
#include "platform/terminal_safe.h"

namespace velmora::proxy {
namespace {

// The whole exchange: SOCKS5 handshake, request, and reading the body.
constexpr long kOverallLimitMs = 5000;
// A bound on the echo page kept in memory; the check never needs more.
constexpr size_t kMaxBody = 4 * 1024 * 1024;

struct Exchange {
    std::string body;
    bool headEnded = false;  // the final response head has been read
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->headEnded = true;
    if (ex->body.size() + size * n > kMaxBody) {
        ex->tooLarge = true;
        return 0;
    }
    ex->body.append(data, size * n);
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    // A 1xx head is followed by another one; only a final head counts.
    if (line == "\r\n" || line == "\n") {
        ex->headEnded = true;
    } else if (line.starts_with("HTTP/")) {
        ex->headEnded = false;
    }
    return size * n;
}

// Runs the transfer on a multi handle so that a readable `cancelFd` can end
// the wait at once; the easy handle's own time limit still applies.
// nullopt when cancelled.
std::optional<CURLcode> performCancellable(CURL* easy, int cancelFd) {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    std::optional<CURLcode> result;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            result = (msg && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
            break;
        }
        curl_waitfd cancel{cancelFd, CURL_WAIT_POLLIN, 0};
        bool watch = cancelFd >= 0;
        if (curl_multi_poll(multi.get(), watch ? &cancel : nullptr, watch ? 1 : 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (watch && cancel.revents != 0) break;  // cancelled
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

Result<std::string> GetUrlThroughSocks5Proxy(std::string_view url, std::string_view proxyAddr, int cancelFd) {
    return GetUrlThroughSocks5Proxy(url, proxyAddr, cancelFd, TrustRoots::fromSettings());
}

Result<std::string> GetUrlThroughSocks5Proxy(std::string_view url, std::string_view proxyAddr, int cancelFd,
                                             const TrustRoots& roots) {
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error("не удалось подключиться к SOCKS5 прокси: cannot create an HTTP client");

    // socks5h: the target name is sent to the proxy, never resolved here.
    std::string proxy = "socks5h://" + std::string(proxyAddr);
    std::string target(url);
    CURL* h = curl.get();
    if (curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
        // The greeting offers exactly one method: no authentication.
        curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE)) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_NOPROXY, "") != CURLE_OK)
        return Error("не удалось подключиться к SOCKS5 прокси: cannot set up the SOCKS5 dialer for " +
                     std::string(proxyAddr));

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kOverallLimitMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // An https echo page is checked against the roots DNS over TLS trusts.
    if (!api::trustExactly(h, roots))
        return Error("не удалось подключиться к SOCKS5 прокси: libcurl refused the trusted certificates' location");

    std::optional<CURLcode> done = performCancellable(h, cancelFd);
    if (!done) return Error("не удалось выполнить запрос: cancelled");
    CURLcode rc = *done;
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (ex.tooLarge) cause = "the body exceeds " + std::to_string(kMaxBody) + " bytes";
        if (ex.headEnded) return Error("не удалось прочитать тело ответа: " + cause);
        return Error("не удалось выполнить запрос: " + cause);
    }
    return std::move(ex.body);
}

Status HealthCheck(const V2RayClientConfig& config, std::string_view echoUrl) {
    if (config.Inbounds.empty()) return Error("the configuration has no inbound to test");
    // The port comes from the service until the runner writes its own; it
    // must not be able to point the proxy URL anywhere but the loopback.
    const std::string& text = config.Inbounds.front().Port;
    auto port = parseDecimalPort(text);
    if (!port) return Error("the first inbound's port \"" + terminalSafe(text) + "\" is not a port number");
    return checkSocks5Entry(port.value(), echoUrl);
}

Status checkSocks5Entry(int port, std::string_view echoUrl, int cancelFd) {
    auto got = GetUrlThroughSocks5Proxy(echoUrl, "127.0.0.1:" + std::to_string(port), cancelFd);
    if (!got) return got.error();
    return {};
}

Status HealthCheck(const V2RayClientConfig& config) {
    return HealthCheck(config, settings().ipEchoUrl);
}

}  // namespace velmora::proxy
