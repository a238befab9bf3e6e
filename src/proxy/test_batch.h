// The test of a location's configurations. Each configuration is started
// on a test port of its own and its SOCKS5 entry checked, several at once,
// in lanes that take the configurations in catalogue order; the choice is
// still the one a check of each in turn would make: the first in catalogue
// order whose check passes, known once every one before it has failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_library.h"
#include "platform/result.h"
#include "platform/wake_event.h"
#include "proxy/proxy_records.h"

namespace velmora::proxy {

// No readiness signal is awaited between launching a test instance and
// checking it; this pause gives it time to listen.
inline constexpr auto kSettlePause = std::chrono::milliseconds(500);
// The pause after a failed check before its lane takes the next
// configuration.
inline constexpr auto kPauseAfterFailedCheck = std::chrono::milliseconds(250);
// How often a test instance is started on fresh test ports when a port it
// was given was taken (by another run's engine, say) before it could bind.
inline constexpr int kTestPortAttempts = 4;

struct TestOptions {
    // The range the test ports are taken from.
    int firstPort = 1080;
    int lastPort = 2080;
    // The most test instances alive at one time (one per lane). A dead
    // configuration takes about a second to fail its check, so a window of
    // this size decides a location of a few dozen in about two seconds.
    size_t window = 32;
    // The page fetched through each entry; empty: the process setting.
    std::string echoUrl;
};

struct WorkingConfig {
    ProxyConfig config;  // a copy of the chosen configuration
    size_t idx = 0;      // its position in the location's list
};

class TestBatch {
public:
    // Takes the first window of configurations (test ports assigned, the
    // first inbound's written into the record, in catalogue order) and
    // starts a lane for each. Throws when an event or a thread cannot be
    // made (`Connect` gives that as an error).
    TestBatch(const engine::EngineLibrary& engine, std::vector<std::shared_ptr<ProxyConfig>> configs,
              TestOptions options);
    TestBatch(const TestBatch&) = delete;
    TestBatch& operator=(const TestBatch&) = delete;
    ~TestBatch() { close(); }

    // Waits for the choice: the first configuration in catalogue order that
    // passed its check, once all before it have failed; "non working proxy
    // protocol" when none passed; "interrupted" as soon as `interruptFd`
    // (when not -1) is readable. The lanes stop once it returns.
    Result<WorkingConfig> firstWorking(int interruptFd = -1);

    // Stops the lanes and waits until every test instance has closed and
    // released its port. Idempotent.
    void close();

    // The most test instances that were alive at one time.
    size_t peakInstances() const;

private:
    enum class Verdict { Untested, Testing, Failed, Passed };
    struct Job {
        size_t idx = 0;
        std::vector<int> ports;  // the test ports held; empty: none could be had
        std::string byteConfig;
    };

    std::optional<Job> takeLocked();
    bool assignPortsLocked(Job& job);
    void releasePortsLocked(Job& job);
    void lane(Job first);
    bool run(Job& job);

    const engine::EngineLibrary& engine_;
    const std::vector<std::shared_ptr<ProxyConfig>> configs_;
    const TestOptions options_;

    mutable std::mutex mutex_;
    std::vector<Verdict> verdicts_;
    size_t next_ = 0;       // the next configuration a lane takes
    size_t bestPassed_;     // the first that passed so far (size when none)
    std::set<int> portsHeld_;
    size_t alive_ = 0, peak_ = 0;

    WakeEvent cancel_;      // fired: every lane winds down at once
    WakeCounter progress_;  // counts verdicts, drained by firstWorking
    std::vector<std::thread> lanes_;
};

}  // namespace velmora::proxy
