// The engine library: the Go bridge around the V2Ray core, loaded with
// dlopen only when a proxy command needs it, so other commands never start
// a Go runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora::engine {

// The bridge's C entry points. Errors come back as malloc'ed text that the
// caller frees; a zero handle or a non-zero status means failure.
struct EngineApi {
    uint64_t (*load)(void* data, size_t size, char** err) = nullptr;
    void (*releaseConfig)(uint64_t config) = nullptr;
    uint64_t (*create)(uint64_t config, char** err) = nullptr;
    int (*start)(uint64_t instance, char** err) = nullptr;
    void (*close)(uint64_t instance) = nullptr;
    void (*collect)() = nullptr;
};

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
    void collectGarbage() const { api_.collect(); }

private:
    EngineLibrary(std::string path, EngineApi api) : path_(std::move(path)), api_(api) {}
    std::string path_;
    EngineApi api_;
};

}  // namespace velmora::engine
