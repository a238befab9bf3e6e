// libFuzzer target for the proxy catalogue: any bytes as the service's
// answer, decoded, and every configuration rendered into engine text, which
// must always be one valid JSON object: service data cannot break out of
// the template or add configuration of its own. Each configuration is also
// rendered with several inbounds (its own, then the same again), as it is
// served and as its test instance runs, where every inbound that names a
// port gets a test port of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_decode.h"
#include "proxy/catalogue.h"
#include "proxy/render.h"
#include "proxy/test_ports.h"

namespace {

using velmora::proxy::V2RayClientConfig;

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

// Renders `config` and checks the text: one JSON object with exactly its
// inbounds, each on the loopback with the port the record holds.
void checkRendering(const V2RayClientConfig& config) {
    const std::string text = velmora::proxy::ByteDump(config);
    auto doc = velmora::json::openObject(text);
    if (!doc) fail(("rendered text is not a JSON object (" + doc.message() + ")").c_str(), text);
    velmora::json::ArrayReader inbounds = doc.value().array("inbounds");
    if (inbounds.size() != config.Inbounds.size()) fail("the inbounds changed in number", text);
    for (size_t i = 0; i < inbounds.size(); ++i) {
        auto inbound = inbounds.object(i);
        if (inbound.string("listen") != velmora::proxy::kLoopbackListen) fail("an inbound off the loopback", text);
        // Strings of a decoded catalogue are valid UTF-8, so they come back as sent.
        if (inbound.string("port") != config.Inbounds[i].Port) fail("a port changed in rendering", text);
    }
    velmora::proxy::listenOverrideNote(config);
}

void checkTestPorts(const V2RayClientConfig& config) {
    const size_t needed = velmora::proxy::testPortsNeeded(config);
    if (needed > config.Inbounds.size()) fail("more test ports than inbounds", velmora::proxy::ByteDump(config));
    std::vector<int> ports;
    for (size_t i = 0; i < needed; ++i) ports.push_back(1080 + static_cast<int>(i));
    const V2RayClientConfig tested = velmora::proxy::withTestPorts(config, ports);
    checkRendering(tested);
    if (!tested.Inbounds.empty() && tested.Inbounds.front().Port != "1080")
        fail("the entry is not on its test port", velmora::proxy::ByteDump(tested));
    // Every test port is used, and by nothing the service sent.
    for (int port : ports) {
        bool used = false;
        for (const auto& inbound : tested.Inbounds) used = used || inbound.Port == std::to_string(port);
        if (!used) fail("a test port left unused", velmora::proxy::ByteDump(tested));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto servers = velmora::proxy::parseProxyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!servers) return 0;
    for (const velmora::proxy::ProxyServer& server : servers.value()) {
        for (const auto& record : server.Configs) {
            V2RayClientConfig several = record->Config;
            several.Inbounds.insert(several.Inbounds.end(), record->Config.Inbounds.begin(),
                                    record->Config.Inbounds.end());
            for (const V2RayClientConfig* config : {&record->Config, &several}) {
                checkRendering(*config);
                checkTestPorts(*config);
            }
        }
    }
    return 0;
}
