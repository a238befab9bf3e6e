// Rendering a V2Ray client configuration into the text the engine loads.
//
// The text is built from fixed templates. Raw values (routing, outbounds,
// inbound settings) are inserted byte for byte (an absent one as null, so
// the text is always one JSON object); Listen, Port and Protocol
// are JSON-escaped so that service data cannot add configuration of its
// own, and every inbound listens on 127.0.0.1: the SOCKS5 entry (and any
// other inbound the service adds, an HTTP one say) has no authentication
// and must never be reachable from the network.
#pragma once

#include <string>
#include <string_view>

#include "proxy/proxy_records.h"

namespace velmora::proxy {

// The only address an inbound listens on.
inline constexpr std::string_view kLoopbackListen = "127.0.0.1";

// The fixed log section; the received log level is never used.
std::string Dump(const V2RayLog& log);

// One inbound with the given listen address (JSON-escaped like the rest).
std::string Dump(const V2RayInbound& inbound);

// The whole configuration; every inbound listens on 127.0.0.1.
std::string Dump(const V2RayClientConfig& config);

// The same bytes as `Dump`, as the buffer handed to the engine.
std::string ByteDump(const V2RayClientConfig& config);

// The log line telling the user that the service asked for other listen
// addresses than 127.0.0.1 (each named once, made terminal-safe); empty
// when it asked for none (an absent address asks for nothing).
std::string listenOverrideNote(const V2RayClientConfig& config);

// `text` as the inside of a JSON string: quote, backslash and control
// characters escaped, bytes that are not valid UTF-8 replaced by U+FFFD
// (the catalogue's strings are UTF-8 already), every other byte unchanged.
std::string jsonEscape(std::string_view text);

}  // namespace velmora::proxy
