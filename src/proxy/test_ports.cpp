/*
 * Replaces a configuration's ports for its test. Counting and assigning both rely on
 * extraPortTexts, so the number TestBatch reserves matches the number used here.
 */
#include "proxy/test_ports.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/port_text.h"

namespace velmora::proxy {
namespace {

bool namesPorts(std::string_view text) {
    if (parseDecimalPort(text)) return true;
    const size_t dash = text.find('-');
    return dash != std::string_view::npos && parseDecimalPort(text.substr(0, dash)) &&
           parseDecimalPort(text.substr(dash + 1));
}

// The distinct port texts of the inbounds after the first, in order of
// first appearance.
std::vector<std::string_view> extraPortTexts(const V2RayClientConfig& config) {
    std::vector<std::string_view> texts;
    for (size_t i = 1; i < config.Inbounds.size(); ++i) {
        std::string_view port = config.Inbounds[i].Port;
        if (namesPorts(port) && std::find(texts.begin(), texts.end(), port) == texts.end()) texts.push_back(port);
    }
    return texts;
}

}  // namespace

size_t testPortsNeeded(const V2RayClientConfig& config) {
    if (config.Inbounds.empty()) return 0;
    // The first inbound is counted apart: two inbounds both on 1080 need two test ports.
    return 1 + extraPortTexts(config).size();
}

V2RayClientConfig withTestPorts(const V2RayClientConfig& config, const std::vector<int>& ports) {
    V2RayClientConfig out = config;
    // With too few ports the copy goes back unchanged, which keeps the indexing below in bounds.
    if (out.Inbounds.empty() || ports.size() < testPortsNeeded(config)) return out;
    // The views point into config, not out, because the loop overwrites the port strings in out.
    const std::vector<std::string_view> texts = extraPortTexts(config);
    for (size_t i = 1; i < out.Inbounds.size(); ++i) {
        auto at = std::find(texts.begin(), texts.end(), std::string_view(config.Inbounds[i].Port));
        // ports[0] is the first inbound's, hence the 1. Later inbounds 8118, 8119, 8118 with ports
        // 1080, 1081, 1082 get 1081, 1082, 1081.
        if (at != texts.end()) out.Inbounds[i].Port = std::to_string(ports[1 + (at - texts.begin())]);
    }
    out.Inbounds.front().Port = std::to_string(ports.front());
    return out;
}

}  // namespace velmora::proxy
