// The engine library: the Go bridge around the V2Ray core, loaded with
// dlopen only when a proxy command needs it, so other commands never start
// a Go runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmora::engine {

// The bridge's C entry points. Errors (a panic inside the engine included)
// come back as malloc'ed text that the caller frees; a zero handle or a
// non-zero status means failure. The operations that give nothing else
// return their error text, NULL when there is none.
struct EngineApi {
    uint64_t (*load)(void* data, size_t size, char** err) = nullptr;
    char* (*releaseConfig)(uint64_t config) = nullptr;
    uint64_t (*create)(uint64_t config, char** err) = nullptr;
    int (*start)(uint64_t instance, char** err) = nullptr;
    char* (*close)(uint64_t instance) = nullptr;
    char* (*collect)() = nullptr;
    // Where the engine's console log lines go (each with its line feed).
    void (*setLogSink)(void (*sink)(const char* line, size_t size)) = nullptr;
};

// One line of the engine's console log (its error lines and its access
// log, with their date and time) as the terminal gets it: the text made
// terminal-safe (it quotes configurations and the destinations clients
// ask for), then a line feed. A line that ends without one gets one.
std::string engineLogLine(std::string_view raw);

class EngineLibrary {
public:
    // Loads the library from the first of `candidates` that exists (the
    // last one is tried even when absent, so the loader's error names it).
    // The error names every path looked at and the loader's own message.
    static Result<const EngineLibrary*> loadFrom(const std::vector<std::string>& candidates);

    // Loads the library installed with this program: beside the running
    // binary (build tree) or in ../lib/velmora-cli next to it (install).
    // Loaded once per process; later calls give the same library.
    static Result<const EngineLibrary*> loadInstalled();

    // Where `loadInstalled` looks, in order.
    static std::vector<std::string> installedCandidates();

    const EngineApi& api() const { return api_; }
    const std::string& path() const { return path_; }

    // A full collection of the Go heap, memory returned to the system.
    void collectGarbage() const;
    // Releases a loaded configuration's handle.
    void releaseConfig(uint64_t config) const;
    // Closes an instance (its listeners released) and forgets its handle.
    void closeInstance(uint64_t instance) const;

private:
    EngineLibrary(std::string path, EngineApi api) : path_(std::move(path)), api_(api) {}
    std::string path_;
    EngineApi api_;
};

}  // namespace velmora::engine
