/*
 * Builds the engine's JSON by nesting templates: ByteDump calls the configuration Dump, which
 * calls the log and inbound ones and splices the raw values in unparsed. The record itself is
 * never changed here. listenOverrideNote reads the same record separately to say which listen
 * addresses were replaced.
 */
#include "proxy/render.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/terminal_safe.h"

namespace velmora::proxy {

std::string jsonEscape(std::string_view text) {
    // The library writes the text as a JSON string; its inside is wanted.
    // Bytes that are not UTF-8 become U+FFFD, so the text stays JSON.
    const std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
    // The dumped string has one quote at each end, so empty text arrives as two quotes and
    // substr(1, 0) gives an empty result.
    return quoted.substr(1, quoted.size() - 2);
}

namespace {

// An absent raw value (empty text) renders as null, so the text stays JSON.
std::string_view rawOrNull(const std::string& raw) { return raw.empty() ? std::string_view("null") : raw; }

}  // namespace

std::string Dump(const V2RayLog& /*log*/) {
    return "{\"loglevel\": \"error\"}";
}

std::string Dump(const V2RayInbound& inbound) {
    // Doubled braces are fmt's escape for one literal brace. Settings has no quotes around it
    // because it is already JSON; quoted, it would become a string.
    return fmt::format("{{\n\t\t\"listen\": \"{}\",\n\t\t\"port\": \"{}\",\n\t\t\"protocol\": \"{}\",\n\t\t\"settings\": {}\n\t}}",
                       jsonEscape(inbound.Listen), jsonEscape(inbound.Port), jsonEscape(inbound.Protocol),
                       rawOrNull(inbound.Settings));
}

std::string Dump(const V2RayClientConfig& config) {
    std::string inbounds = "[";
    for (size_t i = 0; i < config.Inbounds.size(); ++i) {
        if (i > 0) inbounds += ", ";
        // Works on a copy, so the record keeps the address the service sent and listenOverrideNote
        // can still report it.
        V2RayInbound entry = config.Inbounds[i];
        entry.Listen = kLoopbackListen;
        inbounds += Dump(entry);
    }
    inbounds += "]";
    return fmt::format("{{\n\t\t\"log\": {},\n\t\t\"routing\": {},\n\t\t\"inbounds\": {},\n\t\t\"outbounds\": {}\n\t}}",
                       Dump(config.Log), rawOrNull(config.Routing), inbounds, rawOrNull(config.Outbounds));
}

std::string ByteDump(const V2RayClientConfig& config) {
    return Dump(config);
}

std::string listenOverrideNote(const V2RayClientConfig& config) {
    std::vector<std::string_view> asked;
    for (const auto& inbound : config.Inbounds) {
        std::string_view listen = inbound.Listen;
        if (listen.empty() || listen == kLoopbackListen) continue;
        if (std::find(asked.begin(), asked.end(), listen) == asked.end()) asked.push_back(listen);
    }
    if (asked.empty()) return {};
    std::string named;
    for (std::string_view listen : asked) {
        if (!named.empty()) named += ", ";
        named += "\"" + terminalSafe(listen) + "\"";
    }
    return fmt::format("The service asked the proxy to listen on {}; it listens on {} only", named, kLoopbackListen);
}

}  // namespace velmora::proxy
