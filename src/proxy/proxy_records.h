// The proxy catalogue's records: locations, their V2Ray client
// configurations and the parts the program renders into engine text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::proxy {

// The log section. Received and ignored: the rendered log level is fixed.
struct V2RayLog {
    std::string Loglevel;
};

// One local entry point. The first inbound of a configuration is the SOCKS5
// entry that the program starts, tests and offers.
struct V2RayInbound {
    std::string Listen;
    std::string Port;  // decimal port as text; rewritten before every start
    std::string Protocol;
    std::string Settings;  // raw JSON, the service's exact bytes
};

// A V2Ray client configuration in the layout that the engine loads.
struct V2RayClientConfig {
    V2RayLog Log;
    std::string Routing;  // raw JSON, the service's exact bytes
    std::vector<V2RayInbound> Inbounds;
    std::string Outbounds;  // raw JSON, the service's exact bytes
};

// One configuration of a location. Type and Client are carried along, never
// interpreted.
struct ProxyConfig {
    std::string Type;
    std::string Client;
    V2RayClientConfig Config;
};

// One proxy location. Copies share the configuration records (the runner
// writes inbound ports into them). The engines started for it belong to the
// batches the runner returns, not to the record.
struct ProxyServer {
    std::string Name;
    std::string Flag;
    std::vector<std::shared_ptr<ProxyConfig>> Configs;
};

}  // namespace velmora::proxy
