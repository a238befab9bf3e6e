/*
 * Joins the two kinds of batch through the shared configuration records: TestBatch lanes write
 * test ports into the first inbound, and ConnectOne overwrites that same field without a lock. The
 * test batch must therefore be disconnected before ConnectOne runs.
 */
#include "proxy/runner.h"

#include <exception>

#include <fmt/format.h>

#include "proxy/render.h"

namespace velmora::proxy {

std::string name(const ProxyServer& server) {
    return fmt::format("{} {}", server.Flag, server.Name);
}

Result<std::unique_ptr<TestBatch>> Connect(ProxyServer& server, const engine::EngineLibrary& engine,
                                           TestOptions options) {
    try {
        // The TestBatch constructor joins the lanes it had started before it throws, so none is
        // left running when the error is returned.
        return std::make_unique<TestBatch>(engine, server.Configs, std::move(options));
    } catch (const std::exception& e) {
        return Error(std::string("cannot start the configuration checks: ") + e.what());
    }
}

Result<WorkingConfig> FirstWorkingConfig(TestBatch& tests, int interruptFd) {
    return tests.firstWorking(interruptFd);
}

void Disconnect(TestBatch& tests) {
    tests.close();
}

EngineBatch ConnectOne(ProxyServer& server, const engine::EngineLibrary& engine, size_t idx, int port) {
    EngineBatch batch;
    ProxyConfig& config = *server.Configs.at(idx);
    // A configuration without inbounds has no entry to serve.
    if (config.Config.Inbounds.empty()) return batch;
    // Must come before ByteDump, which renders the port from the record; a tested configuration
    // still holds its test port there.
    config.Config.Inbounds.front().Port = std::to_string(port);
    batch.launch(engine, ByteDump(config.Config));
    return batch;
}

Status WaitUntilServing(const EngineBatch& batch, int interruptFd) {
    return batch.waitStarted(interruptFd);
}

void Disconnect(EngineBatch& batch) {
    batch.fire();
    batch.waitClosed();
}

}  // namespace velmora::proxy
