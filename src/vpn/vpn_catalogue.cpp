/*
 * Fetches the VPN list and decodes it, in two separate steps. getTunnels checks only that the body
 * is an object or null and hands on the raw text; parseVPNJSON opens that text again and reads the
 * fields. The first carries its error inside the answer, the second returns it as a Result.
 */
#include "vpn/vpn_catalogue.h"

#include "api/backend.h"
#include "api/requests.h"
#include "platform/json_decode.h"

namespace velmora::vpn {

Status checkTunnelsBody(std::string_view body) {
    auto doc = json::openObject(body);
    if (!doc) return doc.error();
    return {};
}

TunnelsAnswer getTunnels(const std::string& token) {
    const std::string url = api::apiUrl(kVpnListPath, api::backend());
    api::GetResult got = api::makeGetRequest(url, token);
    TunnelsAnswer out;
    out.status = got.status;
    if (got.err) {
        out.err = got.err;
        return out;
    }
    out.body = std::move(got.body);
    // The body stays in the answer even when this check fails, so err is what tells success from
    // failure.
    if (Status st = checkTunnelsBody(out.body); !st) out.err = st.error();
    return out;
}

Result<VpnList> parseVPNJSON(std::string_view body) {
    auto doc = json::openObject(body);
    if (!doc) return doc.error();
    json::ObjectReader& r = doc.value();
    VpnList list;
    list.Commands = r.string("commands");
    list.Ipv4 = r.string("ipv4");
    list.Ipv6 = r.string("ipv6");
    list.SubscriptionId = r.int64("subscription_id");
    json::ArrayReader servers = r.array("servers");
    // The getters return plain values, so r is asked for errors: here to stop early, and after the
    // loop before the list is handed out.
    for (size_t i = 0; i < servers.size() && r.ok(); ++i) {
        json::ObjectReader s = servers.object(i);
        Vpnserver server;
        server.Endpoint = s.string("endpoint");
        server.Flag = s.string("flag");
        server.Name = s.string("name");
        server.DNS1 = s.string("dns1");
        server.DNS2 = s.string("dns2");
        server.ClientConfig = s.string("client_config");
        // No key of the service's format; the field's own name.
        server.Connected = s.boolean("Connected");
        list.Servers.push_back(std::move(server));
    }
    if (Status st = r.status(); !st) return st.error();
    return list;
}

}  // namespace velmora::vpn
