// The health check: a configuration works when a plain web page can be
// fetched through the SOCKS5 entry (its first inbound) on 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

#include "dns/trust_roots.h"
#include "platform/result.h"
#include "proxy/proxy_records.h"

namespace velmora::proxy {

// Fetches the IP-echo page (settings().ipEchoUrl) through
// 127.0.0.1:<first inbound's Port>. Any HTTP status counts as working; the
// body is not looked at. A configuration without inbounds has no entry
// point and fails the check.
Status HealthCheck(const V2RayClientConfig& config);
// The same against `echoUrl`.
Status HealthCheck(const V2RayClientConfig& config, std::string_view echoUrl);

// The check of the SOCKS5 entry on 127.0.0.1:`port`: `echoUrl` fetched
// through it. It gives up as soon as `cancelFd` (when not -1) is readable.
Status checkSocks5Entry(int port, std::string_view echoUrl, int cancelFd = -1);

// GET `url` through the SOCKS5 proxy at `proxyAddr` ("host:port"), without
// authentication, the target name resolved by the proxy, within 5 seconds
// in all. Gives the body whatever the status. Errors:
// "не удалось подключиться к SOCKS5 прокси: ...",
// "не удалось выполнить запрос: ...", "не удалось прочитать тело ответа: ...".
// When `cancelFd` (not -1) becomes readable the request is abandoned with
// "не удалось выполнить запрос: cancelled".
// An https `url` is checked against the roots DNS over TLS trusts (the
// process settings), or against `roots`.
Result<std::string> GetUrlThroughSocks5Proxy(std::string_view url, std::string_view proxyAddr, int cancelFd = -1);
Result<std::string> GetUrlThroughSocks5Proxy(std::string_view url, std::string_view proxyAddr, int cancelFd,
                                             const TrustRoots& roots);

}  // namespace velmora::proxy
