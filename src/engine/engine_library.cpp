#include "engine/engine_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/logger.h"
#include "platform/private_files.h"
#include "platform/terminal_safe.h"

namespace velmora::engine {
namespace {

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(handle, name));
    return out != nullptr;
}

// A Go runtime cannot be unloaded, so a loaded library stays for the rest
// of the process: the handles are deliberately never dlclose'd. Each path
// is loaded at most once.
struct LoadedLibraries {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<EngineLibrary>> byPath;
};

LoadedLibraries& loaded() {
    static LoadedLibraries libs;
    return libs;
}

// These calls give nothing back but a panic the bridge caught inside them;
// the caller could do nothing about it, so it is logged and dropped.
void logBridgeError(char* text, std::string_view during) {
    if (text == nullptr) return;
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    log::line("the proxy engine failed while " + std::string(during) + ": " + terminalSafe(owned.get()));
}

// The bridge's log sink: called from the engine's own threads, one whole
// line a call, written with one stdio call so lines never interleave.
void writeEngineLog(const char* line, size_t size) {
    const std::string text = engineLogLine(std::string_view(line, size));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string engineLogLine(std::string_view raw) {
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    return terminalSafe(raw) + "\n";
}

void EngineLibrary::collectGarbage() const {
    logBridgeError(api_.collect(), "collecting garbage");
}

void EngineLibrary::releaseConfig(uint64_t config) const {
    logBridgeError(api_.releaseConfig(config), "releasing a configuration");
}

void EngineLibrary::closeInstance(uint64_t instance) const {
    logBridgeError(api_.close(instance), "closing an instance");
}

Result<const EngineLibrary*> EngineLibrary::loadFrom(const std::vector<std::string>& candidates) {
    if (candidates.empty()) return Error("cannot load the proxy engine: no location to look in");
    std::string path = candidates.back();
    for (const auto& c : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(c, ec)) {
            path = c;
            break;
        }
    }

    auto& libs = loaded();
    std::lock_guard lock(libs.mutex);
    if (auto it = libs.byPath.find(path); it != libs.byPath.end()) return it->second.get();

    // A write to a closed socket on a thread the Go runtime does not own
    // would otherwise end the process; the program handles EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);

    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error("cannot load the proxy engine (looked for " + joined(candidates) + "): " +
                     (why ? why : "unknown loader error"));
    }
    EngineApi api;
    bool ok = resolve(handle, "velmora_engine_load", api.load) &&
              resolve(handle, "velmora_engine_release_config", api.releaseConfig) &&
              resolve(handle, "velmora_engine_create", api.create) &&
              resolve(handle, "velmora_engine_start", api.start) &&
              resolve(handle, "velmora_engine_close", api.close) &&
              resolve(handle, "velmora_engine_collect", api.collect) &&
              resolve(handle, "velmora_engine_set_log_sink", api.setLogSink);
    if (!ok) {
        const char* why = ::dlerror();
        return Error("cannot load the proxy engine from " + path + ": " + (why ? why : "missing entry point"));
    }
    api.setLogSink(&writeEngineLog);
    auto lib = std::unique_ptr<EngineLibrary>(new EngineLibrary(path, api));
    const EngineLibrary* raw = lib.get();
    libs.byPath.emplace(path, std::move(lib));
    return raw;
}

std::vector<std::string> EngineLibrary::installedCandidates() {
    return privateFileCandidates(VELMORA_ENGINE_LIBRARY_NAME);
}

Result<const EngineLibrary*> EngineLibrary::loadInstalled() {
    return loadFrom(installedCandidates());
}

}  // namespace velmora::engine
