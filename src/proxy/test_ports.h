// The ports of a configuration's test instance. During the checks every
// inbound listens on a test port of its own, never on a port the service
// sent: those may repeat across the configurations checked side by side, or
// fall on another lane's test port, and a configuration must pass or fail
// on its own merit. The serving instance is rendered from the record and
// keeps the service's ports for its other inbounds.
#pragma once

#include <cstddef>
#include <vector>

#include "proxy/proxy_records.h"

namespace velmora::proxy {

// How many test ports `withTestPorts` uses for `config`: one for the first
// inbound (the SOCKS5 entry), and one for each distinct port text of the
// other inbounds that names a port or a range ("8118", "8118-8120").
size_t testPortsNeeded(const V2RayClientConfig& config);

// `config` as its test instance runs: the first inbound on `ports[0]`, and
// the other inbounds with a port or range on the next ports, one per
// distinct text in order of first appearance, so two inbounds that shared
// a port still share one (and fail to bind as they would alone). A text
// that names no port is kept: the engine refuses it as it would alone.
// `ports` holds `testPortsNeeded(config)` ports.
V2RayClientConfig withTestPorts(const V2RayClientConfig& config, const std::vector<int>& ports);

}  // namespace velmora::proxy
