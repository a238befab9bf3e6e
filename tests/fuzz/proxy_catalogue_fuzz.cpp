// libFuzzer target for the proxy catalogue: any bytes as the service's
// answer, decoded, and every configuration rendered into engine text, which
// must always be one valid JSON object: service data cannot break out of
// the template or add configuration of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json_decode.h"
#include "proxy/catalogue.h"
#include "proxy/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto servers = velmora::proxy::parseProxyList(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!servers) return 0;
    for (const velmora::proxy::ProxyServer& server : servers.value()) {
        for (const auto& config : server.Configs) {
            const std::string text = velmora::proxy::ByteDump(config->Config);
            auto doc = velmora::json::openObject(text);
            if (!doc) {
                std::fprintf(stderr, "rendered text is not a JSON object (%s):\n%s\n", doc.message().c_str(),
                             text.c_str());
                std::abort();
            }
            // Exactly the inbounds of the configuration, each on the loopback.
            velmora::json::ArrayReader inbounds = doc.value().array("inbounds");
            if (inbounds.size() != config->Config.Inbounds.size()) std::abort();
            for (size_t i = 0; i < inbounds.size(); ++i)
                if (inbounds.object(i).string("listen") != velmora::proxy::kLoopbackListen) std::abort();
            velmora::proxy::listenOverrideNote(config->Config);
        }
    }
    return 0;
}
