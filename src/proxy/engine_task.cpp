#include "proxy/engine_task.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/engine_instance.h"
#include "platform/logger.h"
#include "platform/poll_retry.h"
#include "platform/signals.h"
#include "platform/sys_error.h"

namespace velmora::proxy {
namespace {

// Blocks until `stop` is fired or, when `signals` is given, a SIGINT or
// SIGTERM arrives on it. A wait that fails for good ends the task too,
// rather than spinning.
void waitForStop(const WakeEvent& stop, SignalQueue* signals) {
    for (;;) {
        pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {signals ? signals->fd() : -1, POLLIN, 0}};
        if (pollRetry(fds, signals ? 2 : 1, -1) < 0) {
            log::line("engine task stops: cannot wait for its stop signal: " + errnoText(errno));
            return;
        }
        if (fds[0].revents != 0) return;
        if (signals && signals->tryReceive()) return;
    }
}

}  // namespace

Result<engine::EngineInstance> startInstance(const engine::EngineLibrary& engine, std::string_view byteConfig,
                                             bool* portTaken) {
    if (portTaken != nullptr) *portTaken = false;
    auto loaded = engine::EngineConfig::load(engine, byteConfig);
    if (!loaded) {
        log::line("failed to load config: " + loaded.message());
        return Error("failed to load config: " + loaded.message());
    }
    auto created = engine::EngineInstance::create(loaded.value());
    if (!created) return Error("failed to create server: " + created.message());
    if (Status st = created.value().start(portTaken); !st) {
        if (portTaken != nullptr && *portTaken) return Error("Failed to start: " + st.message());
        std::string line = "Failed to start " + st.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return Error("Failed to start: " + st.message());
    }
    return std::move(created).value();
}

Status startV2Ray(const engine::EngineLibrary& engine, std::string_view byteConfig, const WakeEvent& stop,
                  const std::function<void(const Status&)>& onStartup) {
    auto report = [&](Status st) {
        if (onStartup) onStartup(st);
        return st;
    };
    auto started = startInstance(engine, byteConfig);
    if (!started) return report(started.error());
    // From here the instance is closed on every way out (its destructor).
    engine::EngineInstance& instance = started.value();
    engine.collectGarbage();

    // The queue is registered only now, so a signal during start-up does
    // not stop the instance before it runs. When no queue slot is left
    // (very many tasks), the task still ends with its batch's stop signal.
    std::optional<SignalQueue> signals;
    try {
        signals.emplace();
    } catch (const std::runtime_error& e) {
        log::line(std::string("engine task waits for its stop signal only: ") + e.what());
    }
    report({});
    waitForStop(stop, signals ? &*signals : nullptr);
    instance.close();
    return {};
}

EngineTask::EngineTask(const engine::EngineLibrary& engine, std::string byteConfig, std::shared_ptr<WakeEvent> stop)
    : stop_(std::move(stop)), startup_(promise_.get_future().share()) {
    thread_ = std::thread([this, &engine, config = std::move(byteConfig)] {
        bool reported = false;
        // Every caller ignores the task's returned error; its failures speak
        // through their own output and through `startup()`.
        auto settle = [this, &reported](const Status& st) {
            promise_.set_value(st);
            startupKnown_.fire();
            reported = true;
        };
        (void)startV2Ray(engine, config, *stop_, settle);
        if (!reported) settle(Error("the engine task ended before start-up"));
    });
}

void EngineTask::join() {
    if (thread_.joinable()) thread_.join();
}

EngineTask::~EngineTask() {
    join();
}

EngineBatch::~EngineBatch() {
    if (!stop_) return;  // moved from
    // Nobody can stop these tasks any more once the batch is dropped.
    fire();
    waitClosed();
}

void EngineBatch::launch(const engine::EngineLibrary& engine, std::string byteConfig) {
    tasks_.push_back(std::make_unique<EngineTask>(engine, std::move(byteConfig), stop_));
}

void EngineBatch::waitClosed() {
    for (auto& task : tasks_) task->join();
}

Status EngineBatch::waitStarted(int interruptFd) const {
    Status first;
    for (const auto& task : tasks_) {
        pollfd fds[2] = {{interruptFd, POLLIN, 0}, {task->startupFd(), POLLIN, 0}};
        (void)pollRetry(fds, 2, -1);  // on failure the startup below is waited for
        if (fds[0].revents != 0) return Error("interrupted");
        Status st = task->startup().get();
        if (!st && first) first = st;
    }
    return first;
}

}  // namespace velmora::proxy
