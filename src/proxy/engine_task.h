// Engine tasks: one V2Ray instance run on its own thread until a SIGINT or
// SIGTERM reaches it or its batch's stop signal is fired.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_instance.h"
#include "engine/engine_library.h"
#include "platform/result.h"
#include "platform/wake_event.h"

namespace velmora::proxy {

// Loads `byteConfig`, creates an instance and starts it. Failures: load
// logs "failed to load config: <engine error>" and gives "failed to load
// config: ..."; create gives "failed to create server: ..."; start prints
// "Failed to start <engine error>" on standard output and gives "Failed to
// start: ...". With `portTaken` given, a start that failed because a port
// was taken sets it and prints nothing (the caller tries other ports).
Result<engine::EngineInstance> startInstance(const engine::EngineLibrary& engine, std::string_view byteConfig,
                                             bool* portTaken = nullptr);

// `startInstance`, then waits for a signal on a queue of its own or for
// `stop`, and closes the instance. `onStartup`, when given, learns the
// outcome of loading, creating and starting as soon as it is known.
Status startV2Ray(const engine::EngineLibrary& engine, std::string_view byteConfig, const WakeEvent& stop,
                  const std::function<void(const Status&)>& onStartup = {});

// `startV2Ray` on a thread owned by this object (joined on destruction).
class EngineTask {
public:
    EngineTask(const engine::EngineLibrary& engine, std::string byteConfig, std::shared_ptr<WakeEvent> stop);
    EngineTask(const EngineTask&) = delete;
    EngineTask& operator=(const EngineTask&) = delete;
    ~EngineTask();

    // Ready once the instance is serving (ok) or has failed to get there.
    const std::shared_future<Status>& startup() const { return startup_; }
    // Readable once `startup()` is ready, for poll()-based waits.
    int startupFd() const { return startupKnown_.fd(); }
    // Waits until the task has closed its instance and ended.
    void join();

private:
    std::shared_ptr<WakeEvent> stop_;
    std::promise<Status> promise_;
    std::shared_future<Status> startup_;
    WakeEvent startupKnown_;
    std::thread thread_;
};

// The engine tasks launched by one start and the stop signal they share.
// Destroying the batch stops and joins them, so the ports they held are
// free once it is gone.
class EngineBatch {
public:
    EngineBatch() : stop_(std::make_shared<WakeEvent>()) {}
    EngineBatch(EngineBatch&&) noexcept = default;
    EngineBatch& operator=(EngineBatch&&) = delete;
    EngineBatch(const EngineBatch&) = delete;
    EngineBatch& operator=(const EngineBatch&) = delete;
    ~EngineBatch();

    void launch(const engine::EngineLibrary& engine, std::string byteConfig);
    // Fires the shared stop signal (idempotent).
    void fire() { stop_->fire(); }
    // Waits until every task has closed its instance (and so released its
    // ports). Only returns after `fire` or signals ended the tasks.
    void waitClosed();
    // Waits until every task has started its instance or failed to; the
    // first failure, if any. When `interruptFd` becomes readable first it
    // gives up with the error "interrupted".
    Status waitStarted(int interruptFd = -1) const;

    const WakeEvent& stop() const { return *stop_; }
    size_t size() const { return tasks_.size(); }

private:
    std::shared_ptr<WakeEvent> stop_;
    std::vector<std::unique_ptr<EngineTask>> tasks_;
};

}  // namespace velmora::proxy
