/*
 * Chooses the base URL for API requests and joins paths to it. backend asks for a TXT text and
 * uses it only if isHostWithOptionalPort accepts it, which checks the port first and then each
 * dot-separated label.
 */
#include "api/backend.h"

#include "dns/dot_query.h"

namespace velmora::api {

namespace {

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isPort(std::string_view port) {
    // At most five digits keep value at 99999 or below, so it cannot overflow before the range
    // check; "00443" passes as 443.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool isHostWithOptionalPort(std::string_view text) {
    std::string_view host = text;
    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        if (!isPort(text.substr(colon + 1))) return false;
        host = text.substr(0, colon);
    }
    if (host.empty() || host.size() > 253) return false;
    // For "a.b" the loop checks "a", drops "a." and then checks "b". A trailing dot leaves an
    // empty last label, which isLabel rejects.
    while (true) {
        size_t dot = host.find('.');
        if (!isLabel(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

std::string backend(const ApiEnvironment& env) {
    // The TXT text becomes part of every request URL, so only a plain host
    // (and port) is taken from it; anything else selects the fallback.
    auto txt = GetTXTFromDomain(env.primaryApiHost, env.txtResolver, env.roots);
    std::string host = env.fallbackBackendHost;
    if (txt && isHostWithOptionalPort(txt.value())) host = txt.value();
    return "https://" + host;
}

std::string apiUrl(std::string_view pathFormat, std::string_view base) {
    std::string out(pathFormat);
    // Only a "%s" at position 0 is replaced; one further on stays as it is.
    if (out.rfind("%s", 0) == 0) out.replace(0, 2, base);
    return out;
}

}  // namespace velmora::api
