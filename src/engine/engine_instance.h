// One V2Ray engine instance and the configuration it is made from, each
// owning its bridge handle (released on destruction).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/engine_library.h"
#include "platform/result.h"

namespace velmora::engine {

// A loaded configuration (the engine's JSON layout, parsed and checked).
class EngineConfig {
public:
    // The error is the engine's own text, e.g. "invalid port range".
    static Result<EngineConfig> load(const EngineLibrary& lib, std::string_view json);

    EngineConfig(EngineConfig&& o) noexcept;
    EngineConfig& operator=(EngineConfig&& o) noexcept;
    EngineConfig(const EngineConfig&) = delete;
    EngineConfig& operator=(const EngineConfig&) = delete;
    ~EngineConfig();

private:
    friend class EngineInstance;
    EngineConfig(const EngineLibrary* lib, uint64_t handle) : lib_(lib), handle_(handle) {}
    const EngineLibrary* lib_;
    uint64_t handle_;
};

// An instance: created idle, listening after `start`, closed (ports
// released) by `close` or on destruction.
class EngineInstance {
public:
    static Result<EngineInstance> create(const EngineConfig& config);

    EngineInstance(EngineInstance&& o) noexcept;
    EngineInstance& operator=(EngineInstance&& o) noexcept;
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;
    ~EngineInstance() { close(); }

    // When this succeeds every inbound accepts connections; a port that
    // is already taken is an error, and then `portTaken` (when given) is set.
    Status start(bool* portTaken = nullptr);

    // Stops the instance and releases its listeners; idempotent.
    void close();

private:
    EngineInstance(const EngineLibrary* lib, uint64_t handle) : lib_(lib), handle_(handle) {}
    const EngineLibrary* lib_;
    uint64_t handle_;
};

}  // namespace velmora::engine
