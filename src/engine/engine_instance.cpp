/*
 * Wraps the bridge's numeric handles in move-only owners that release them. A configuration is
 * loaded from JSON, an instance is created from it, then started and finally closed. Handle 0
 * means that nothing is owned: moves and close leave it behind, and release is skipped for it.
 * Both classes hold a plain pointer to the EngineLibrary, which must outlive them.
 */
#include "engine/engine_instance.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/terminal_safe.h"

namespace velmora::engine {
namespace {

// The bridge's start status for a listener whose port was taken.
constexpr int kStartPortTaken = -2;

// Takes ownership of an error text allocated by the bridge.
Error bridgeError(char* text, const char* fallback) {
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    // Its texts may quote the service's configuration values.
    return Error(owned ? terminalSafe(owned.get()) : std::string(fallback));
}

}  // namespace

Result<EngineConfig> EngineConfig::load(const EngineLibrary& lib, std::string_view json) {
    char* err = nullptr;
    // The bridge copies the bytes before it returns.
    uint64_t handle = lib.api().load(const_cast<char*>(json.data()), json.size(), &err);
    if (handle == 0) return bridgeError(err, "the engine refused the configuration");
    return EngineConfig(&lib, handle);
}

EngineConfig::EngineConfig(EngineConfig&& o) noexcept : lib_(o.lib_), handle_(std::exchange(o.handle_, 0)) {}

EngineConfig& EngineConfig::operator=(EngineConfig&& o) noexcept {
    // Without this check a self-move would release the handle and then keep it as if it were live.
    if (this != &o) {
        if (handle_ != 0) lib_->releaseConfig(handle_);
        lib_ = o.lib_;
        handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
}

EngineConfig::~EngineConfig() {
    if (handle_ != 0) lib_->releaseConfig(handle_);
}

Result<EngineInstance> EngineInstance::create(const EngineConfig& config) {
    char* err = nullptr;
    // The configuration must still own its handle here; a moved-from one would pass 0.
    uint64_t handle = config.lib_->api().create(config.handle_, &err);
    if (handle == 0) return bridgeError(err, "the engine could not create an instance");
    return EngineInstance(config.lib_, handle);
}

EngineInstance::EngineInstance(EngineInstance&& o) noexcept : lib_(o.lib_), handle_(std::exchange(o.handle_, 0)) {}

EngineInstance& EngineInstance::operator=(EngineInstance&& o) noexcept {
    if (this != &o) {
        close();
        lib_ = o.lib_;
        handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
}

Status EngineInstance::start(bool* portTaken) {
    char* err = nullptr;
    const int rc = lib_->api().start(handle_, &err);
    // Written on success and failure alike, so a flag left from an earlier attempt is reset; a
    // taken port sets it and still returns the error below.
    if (portTaken != nullptr) *portTaken = rc == kStartPortTaken;
    if (rc != 0) return bridgeError(err, "the engine could not start");
    return {};
}

void EngineInstance::close() {
    // The handle is zeroed before the library is called, so a second close or the destructor finds
    // nothing to do.
    if (handle_ != 0) lib_->closeInstance(std::exchange(handle_, 0));
}

}  // namespace velmora::engine
