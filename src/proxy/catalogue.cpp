/*
 * Fetches the location list, turns its JSON into ProxyServer records and prints their names. The
 * decode helpers work from the outside in, server to configuration to inbound, and return plain
 * records without checking for errors. parseProxyList therefore asks the outer reader once, after
 * the last element, whether the decoding went well.
 */
#include "proxy/catalogue.h"

#include <memory>

#include "api/backend.h"
#include "api/requests.h"
#include "platform/colors.h"
#include "platform/json_decode.h"
#include "platform/terminal_safe.h"

namespace velmora::proxy {
namespace {

V2RayInbound decodeInbound(json::ObjectReader r) {
    V2RayInbound in;
    in.Listen = r.string("listen");
    in.Port = r.string("port");
    in.Protocol = r.string("protocol");
    in.Settings = r.raw("settings");
    return in;
}

V2RayClientConfig decodeClientConfig(json::ObjectReader r) {
    V2RayClientConfig c;
    // Without a "log" object this chain still runs and leaves Loglevel empty.
    c.Log.Loglevel = r.object("log").string("loglevel");
    c.Routing = r.raw("routing");
    json::ArrayReader inbounds = r.array("inbounds");
    for (size_t i = 0; i < inbounds.size(); ++i) c.Inbounds.push_back(decodeInbound(inbounds.object(i)));
    c.Outbounds = r.raw("outbounds");
    return c;
}

ProxyServer decodeServer(json::ObjectReader r) {
    ProxyServer s;
    s.Name = r.string("name");
    s.Flag = r.string("flag");
    json::ArrayReader configs = r.array("configs");
    for (size_t i = 0; i < configs.size(); ++i) {
        json::ObjectReader c = configs.object(i);
        auto config = std::make_shared<ProxyConfig>();
        config->Type = c.string("type");
        config->Client = c.string("client");
        config->Config = decodeClientConfig(c.object("config"));
        s.Configs.push_back(std::move(config));
    }
    return s;
}

}  // namespace

Result<std::vector<ProxyServer>> parseProxyList(std::string_view body) {
    auto doc = json::openArray(body);
    if (!doc) return doc.error();
    json::ArrayReader& list = doc.value();
    std::vector<ProxyServer> servers;
    for (size_t i = 0; i < list.size(); ++i) servers.push_back(decodeServer(list.object(i)));
    // This check must stay after the loop: a wrong type deep inside one server shows up only here,
    // and the records gathered so far are then dropped rather than returned half filled.
    if (Status st = list.status(); !st) return st.error();
    return servers;
}

Result<std::vector<ProxyServer>> getProxyes(const std::string& token) {
    api::GetResult got = api::makeGetRequest(api::apiUrl(kProxyListPath, api::backend()), token);
    // A failed fetch returns here, so its body is never parsed as a list.
    if (got.err) return *got.err;
    return parseProxyList(got.body);
}

void printCountryOptions(const std::vector<ProxyServer>& proxyServerList, std::FILE* out) {
    std::string text = green("\nAvailable countries:") + "\n";
    // Only the name is cleaned, not the finished text, which would lose its colour codes and line
    // feeds. A line feed inside a name becomes U+FFFD, so each server keeps to one line.
    for (const auto& server : proxyServerList) text += terminalSafe(server.Name) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

}  // namespace velmora::proxy
