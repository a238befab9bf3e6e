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

#include "engine/engine_library.h"
#include "platform/result.h"
#include "proxy/stop_signal.h"

namespace velmora::proxy {

// Loads `byteConfig`, creates and starts an instance, then waits for a
// signal on a queue of its own or for `stop`, and closes the instance.
// Failures: load logs "failed to load config: <engine error>" and returns
// "failed to load config: ..."; create returns "failed to create server:
// ..."; start prints "Failed to start <engine error>" on standard output
// and returns "Failed to start: ...". `onStartup`, when given, learns the
// outcome of loading, creating and starting as soon as it is known.
Status startV2Ray(const engine::EngineLibrary& engine, std::string_view byteConfig, const StopSignal& stop,
                  const std::function<void(const Status&)>& onStartup = {});

// `startV2Ray` on a thread owned by this object (joined on destruction).
class EngineTask {
public:
    EngineTask(const engine::EngineLibrary& engine, std::string byteConfig, std::shared_ptr<StopSignal> stop);
    EngineTask(const EngineTask&) = delete;
    EngineTask& operator=(const EngineTask&) = delete;
    ~EngineTask();

    // Ready once the instance is serving (ok) or has failed to get there.
    const std::shared_future<Status>& startup() const { return startup_; }
    // Waits until the task has closed its instance and ended.
    void join();

private:
    std::shared_ptr<StopSignal> stop_;
    std::promise<Status> promise_;
    std::shared_future<Status> startup_;
    std::thread thread_;
};

// The engine tasks launched by one start, and the stop signal they share.
// Dropping the last reference stops and joins them.
class EngineBatch {
public:
    EngineBatch() : stop_(std::make_shared<StopSignal>()) {}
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
    // first failure, if any.
    Status waitStarted() const;

    const StopSignal& stop() const { return *stop_; }
    size_t size() const { return tasks_.size(); }

private:
    std::shared_ptr<StopSignal> stop_;
    std::vector<std::unique_ptr<EngineTask>> tasks_;
};

}  // namespace velmora::proxy
