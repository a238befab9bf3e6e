/*
 * Loads libsystemd at run time and hands out one table of its sd-bus functions, filled by name
 * from the header's list and shared by the whole process.
 */
#include "hostnet/dns/sd_bus_library.h"

#include <dlfcn.h>

#include <string>

namespace velmora::hostnet {
namespace {

constexpr const char* kLibrary = "libsystemd.so.0";

Result<SdBusApi> load() {
    // Never closed: the functions stay valid for the rest of the process.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error(std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown reason"));
    }
    SdBusApi api;
    std::string missing;
// Goes through the whole list before judging, so the error names each function that is missing,
// not just the first.
#define VELMORA_SD_BUS_RESOLVE(name)                                                   \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name));          \
    if (api.name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    VELMORA_SD_BUS_FUNCTIONS(VELMORA_SD_BUS_RESOLVE)
#undef VELMORA_SD_BUS_RESOLVE
    if (!missing.empty()) return Error(std::string(kLibrary) + " lacks " + missing);
    return api;
}

}  // namespace

Result<const SdBusApi*> sdBusApi() {
    // Filled by the first call; a failure is kept too, so later calls return the same error
    // without another attempt.
    static const Result<SdBusApi> loaded = load();
    if (!loaded) return loaded.error();
    return &loaded.value();
}

}  // namespace velmora::hostnet
