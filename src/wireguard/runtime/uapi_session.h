// One UAPI client connection served against a device: the "get=1" and
// "set=1" requests of the text protocol, read line by line.
#pragma once

#include "platform/unique_fd.h"
#include "wireguard/runtime/device.h"

namespace velmora::wg {

// Serves one UAPI client on a connected stream socket: answers every
// "get=1\n\n" and "set=1\n...\n\n" request until the client closes the
// connection or sends something else (then the connection is dropped, as an
// invalid operation). Returns when done or when the device closes.
// Blocking; called by one thread per client.
void serveUapi(Device& device, UniqueFd connection);

}  // namespace velmora::wg
