/*
 * Sends one HTTPS request to a single address chosen beforehand. send takes the URL apart, gets
 * the address (the literal in the URL or the first result of lookupHost) and, for a name, hands it
 * to libcurl as a fixed host entry. A Transfer object is shared with two callbacks: onOpenSocket
 * compares the address libcurl wants to dial with pinnedIp, and onBody collects the body up to
 * maxBody. The libcurl objects sit in unique_ptr wrappers, so early returns free them.
 */
#include "api/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "api/curl_trust.h"
#include "dns/stub_resolver.h"
#include "platform/curl_global.h"
#include "platform/socket_mark.h"
#include "platform/terminal_safe.h"

namespace velmora::api {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// The canonical text of an IP literal, or empty when `text` is none.
std::string canonicalIp(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    // Going to binary and back gives one spelling per address, which the text comparison in
    // onOpenSocket needs: "0:0:0:0:0:0:0:1" becomes "::1". The buffer has the 16 bytes of an IPv6
    // address, so it also holds the 4 of IPv4.
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
    return {};
}

struct Target {
    std::string host;  // as written in the URL (IPv6 literals without brackets)
    std::string port;
};

Result<Target> parseTarget(const std::string& url) {
    CurlUrl u(curl_url());
    if (!u) return Error("out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0)) {
        return Error(fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(rc)));
    }
    // curl_url_get allocates each string and leaves it to the caller, so every result goes into a
    // CurlString before raw is used again.
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
        return Error(fmt::format("invalid URL \"{}\": no scheme", url));
    }
    CurlString scheme(raw);
    if (std::string(scheme.get()) != "https") {
        return Error(fmt::format("invalid URL \"{}\": only https is used", url));
    }
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
        return Error(fmt::format("invalid URL \"{}\": no host", url));
    }
    CurlString host(raw);
    // CURLU_DEFAULT_PORT supplies 443 when the URL names no port, because the resolve entry in
    // send needs one.
    if (curl_url_get(u.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        return Error(fmt::format("invalid URL \"{}\": no port", url));
    }
    CurlString port(raw);
    Target t{host.get(), port.get()};
    // libcurl returns an IPv6 host as "[::1]", but inet_pton accepts only "::1".
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty()) return Error(fmt::format("invalid URL \"{}\": no host", url));
    return t;
}

struct Transfer {
    std::string body;
    size_t maxBody = 0;
    bool tooLarge = false;
    std::string pinnedIp;  // canonical text of the only address we may dial
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // With maxBody 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is refused whole, so
    // body never passes the bound. libcurl has already undone any content encoding here, so
    // decoded bytes are counted.
    if (t->body.size() + n > t->maxBody) {
        t->tooLarge = true;
        return 0;  // makes libcurl abort the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

// The last guard of "only the first resolved address is dialled": libcurl
// may open a socket only towards the address we pinned.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(user);
    // An address of another family leaves text empty. That cannot match, because send starts no
    // transfer with an empty pinnedIp.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
    } else if (addr->family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
    }
    if (t->pinnedIp != text) return CURL_SOCKET_BAD;
    const curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    // The call comes before the descriptor is returned, so it precedes libcurl's connect.
    if (fd != CURL_SOCKET_BAD) markServiceSocket(fd);
    return fd;
}

// Header values go onto the wire verbatim; a line break would let data
// (e.g. a token from a file) add headers of its own.
bool safeHeader(const std::string& h) {
    return h.find_first_of("\r\n") == std::string::npos && h.find('\0') == std::string::npos;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    initCurlOnce();
    const std::string what = fmt::format("{} \"{}\"", request.method, request.url);

    auto target = parseTarget(request.url);
    if (!target) return target.error();
    // Headers are checked before the host lookup, so a refused request causes no lookup and no
    // connection.
    for (const auto& h : request.headers) {
        if (!safeHeader(h)) return Error(what + ": a header holds a line break");
    }

    // This object and the resolve list are declared before the curl handle and so destroyed after
    // it; libcurl holds plain pointers to both.
    Transfer transfer;
    transfer.maxBody = env_.limits.maxBodyBytes;
    CurlList resolve;
    transfer.pinnedIp = canonicalIp(target.value().host);
    if (transfer.pinnedIp.empty()) {
        // A name: our own DoT lookup, then only the first address.
        auto addrs = lookupHost(target.value().host, env_.dnsServers, env_.roots);
        if (!addrs) return addrs.error().wrap(what + ": ");
        if (addrs.value().empty()) {
            return Error(fmt::format("{}: no addresses found for host {}", what, target.value().host));
        }
        transfer.pinnedIp = canonicalIp(addrs.value().front());
        if (transfer.pinnedIp.empty()) {
            return Error(fmt::format("{}: the lookup of {} gave no IP address", what, target.value().host));
        }
        bool v6 = transfer.pinnedIp.find(':') != std::string::npos;
        // The entry has libcurl's host:port:address form, such as "host.example:443:[::1]". It
        // fills the handle's DNS cache, so libcurl makes no lookup of its own, while the URL keeps
        // the name that the certificate is checked against.
        std::string entry = fmt::format("{}:{}:{}", target.value().host, target.value().port,
                                        v6 ? "[" + transfer.pinnedIp + "]" : transfer.pinnedIp);
        resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        if (!resolve) return Error("out of memory");
    }

    CurlHandle curl(curl_easy_init());
    if (!curl) return Error("out of memory");
    CURL* c = curl.get();
    CurlList headers;
    auto addHeader = [&headers](const std::string& h) {
        // On failure curl_slist_append returns null and leaves the old list intact, still owned by
        // headers. On success the old pointer is released before reset, because the head is
        // usually unchanged and reset alone would free the list just extended.
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (next) {
            headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    for (const auto& h : request.headers) {
        if (!addHeader(h)) return Error("out of memory");
    }
    // No "Expect: 100-continue" round trip before a body.
    if (request.body && !addHeader("Expect:")) return Error("out of memory");

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // offer and decode what libcurl supports
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl ignores SSL_CERT_FILE/SSL_CERT_DIR; the same roots as DNS over TLS.
    if (!trustExactly(c, env_.roots)) return Error(what + ": libcurl refused the trusted certificates' location");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(env_.limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(env_.limits.request.count()));
    // These two options together abort a transfer that stays below 1 byte per second for the stall
    // time. libcurl counts whole seconds here, so 30'000 ms becomes 30; max keeps a limit under
    // 1000 ms from becoming 0, which would switch the check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(env_.limits.stall.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // This changes only the method word; the body comes from CURLOPT_POSTFIELDS below, which
        // by itself would make the request a POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl does not copy this data, so the request's body must stay unchanged until
        // curl_easy_perform returns. The size is passed separately, so a body with zero bytes in
        // it is sent whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    HttpResponse response;
    // Read after a failure too, because the status decides below between an error and a partial
    // response.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc == CURLE_OK) {
        response.body = std::move(transfer.body);
        return response;
    }
    // An oversized body looks like a plain write error to libcurl, so tooLarge is tested first to
    // name the real cause. When errbuf is empty, the general text for rc is used.
    std::string cause = transfer.tooLarge
                            ? fmt::format("the answer body is larger than {} bytes", env_.limits.maxBodyBytes)
                            : terminalSafe(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    Error err(what + ": " + cause);
    if (response.status == 0) return err;  // the answer's head never arrived
    response.body = std::move(transfer.body);
    response.readError = std::move(err);
    return response;
}

HttpClient getHtttpClientWithDoT(const ApiEnvironment& env) {
    return HttpClient(env);
}

}  // namespace velmora::api
