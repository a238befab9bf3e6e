// The runner: runs a location's configurations in engine instances, finds
// the first that works, and serves the chosen one on the user's port.
//
// Order of use by `proxy start`: Connect (the test instances, a bounded
// window of them at a time), FirstWorkingConfig, Disconnect (waits until
// the test instances have released their ports), ConnectOne on the user's
// port, WaitUntilServing, and Disconnect on the way out. Each start gives
// its own batch, which stops its instances when it is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/engine_library.h"
#include "platform/result.h"
#include "proxy/engine_task.h"
#include "proxy/proxy_records.h"
#include "proxy/test_batch.h"

namespace velmora::proxy {

// The display label: the flag, a blank, and the name.
std::string name(const ProxyServer& server);

// Starts testing the location's configurations: each in catalogue order
// gets free test ports (the first inbound's written into the record, every
// other inbound on one of its own for the test only) and an engine
// instance, at most `options.window` at a time. Does not wait for them.
// Fails with "cannot start the configuration checks: ..." when the system
// gives no event or thread for them (descriptors or threads exhausted).
Result<std::unique_ptr<TestBatch>> Connect(ProxyServer& server, const engine::EngineLibrary& engine,
                                           TestOptions options = {});

// The first configuration in catalogue order whose check passes (checks
// run concurrently; a later one that passes waits until every earlier one
// has failed), or "non working proxy protocol". Gives up with "interrupted"
// as soon as `interruptFd` (when not -1) is readable.
Result<WorkingConfig> FirstWorkingConfig(TestBatch& tests, int interruptFd = -1);

// Stops the test instances and waits until they have closed.
void Disconnect(TestBatch& tests);

// A new batch with the configuration at `idx` (must be valid) on `port`.
// Does not wait for the engine.
EngineBatch ConnectOne(ProxyServer& server, const engine::EngineLibrary& engine, size_t idx, int port);

// Waits until every engine of the batch has started or failed to; the
// first failure. Ok when nothing was started. Gives up with "interrupted"
// as soon as `interruptFd` (when not -1) is readable.
Status WaitUntilServing(const EngineBatch& batch, int interruptFd = -1);

// Fires the batch's stop signal and waits until its instances have closed.
void Disconnect(EngineBatch& batch);

}  // namespace velmora::proxy
