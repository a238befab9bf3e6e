// The sd-bus functions of libsystemd, loaded when first needed. Only a
// machine whose DNS systemd-resolved manages needs them, so the tunnel
// does not map libsystemd and its compression and crypto libraries
// everywhere else.
#pragma once

#include <systemd/sd-bus.h>

#include "platform/result.h"

namespace velmora::hostnet {

#define VELMORA_SD_BUS_FUNCTIONS(X)                                                                              \
    X(sd_bus_open_system) X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_start)          \
    X(sd_bus_flush_close_unref) X(sd_bus_call) X(sd_bus_call_method) X(sd_bus_message_new_method_call)         \
    X(sd_bus_message_append) X(sd_bus_message_append_array) X(sd_bus_message_open_container)                  \
    X(sd_bus_message_close_container) X(sd_bus_message_unref) X(sd_bus_get_name_creds) X(sd_bus_creds_get_pid) \
    X(sd_bus_creds_unref) X(sd_bus_error_free) X(sd_bus_error_is_set) X(sd_bus_error_has_name)

struct SdBusApi {
#define VELMORA_SD_BUS_POINTER(name) decltype(&::name) name = nullptr;
    VELMORA_SD_BUS_FUNCTIONS(VELMORA_SD_BUS_POINTER)
#undef VELMORA_SD_BUS_POINTER
};

// libsystemd's sd-bus functions, loaded once per process; the error names
// the library and the loader's reason.
Result<const SdBusApi*> sdBusApi();

}  // namespace velmora::hostnet
