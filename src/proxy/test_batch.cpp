#include "proxy/test_batch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/poll_retry.h"
#include "platform/settings.h"
#include "platform/sys_error.h"
#include "proxy/engine_task.h"
#include "proxy/free_ports.h"
#include "proxy/health_check.h"
#include "proxy/render.h"
#include "proxy/test_ports.h"

namespace velmora::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `deadline` or until `fd` is readable; true when it is.
bool readableBefore(int fd, Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    return pollRetry(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0;
}

TestOptions withEchoUrl(TestOptions options) {
    if (options.echoUrl.empty()) options.echoUrl = settings().ipEchoUrl;
    return options;
}

}  // namespace

TestBatch::TestBatch(const engine::EngineLibrary& engine, std::vector<std::shared_ptr<ProxyConfig>> configs,
                     TestOptions options)
    : engine_(engine),
      configs_(std::move(configs)),
      options_(withEchoUrl(std::move(options))),
      verdicts_(configs_.size(), Verdict::Untested),
      bestPassed_(configs_.size()) {
    const size_t lanes = std::min(std::max<size_t>(options_.window, 1), configs_.size());
    try {
        // The first window is taken here, in catalogue order, so its ports
        // are known when this returns. A lane started earlier may already
        // have taken the configurations left, or passed its check: then
        // there is nothing more to hand out.
        for (size_t i = 0; i < lanes; ++i) {
            std::optional<Job> job;
            {
                std::lock_guard lock(mutex_);
                job = takeLocked();
            }
            if (!job) break;
            lanes_.emplace_back(&TestBatch::lane, this, std::move(*job));
        }
    } catch (...) {
        close();  // the lanes already started must not outlive a failed construction
        throw;
    }
}

std::optional<TestBatch::Job> TestBatch::takeLocked() {
    // Nothing after a configuration that passed can be chosen.
    if (next_ >= configs_.size() || next_ > bestPassed_ || cancel_.fired()) return std::nullopt;
    Job job;
    job.idx = next_++;
    verdicts_[job.idx] = Verdict::Testing;
    assignPortsLocked(job);  // none to be had: the check fails without a start
    return job;
}

// Gives the job fresh test ports, one per port its configuration uses (see
// test_ports.h), and renders its test instance. A configuration without
// inbounds has no entry to test; one that gets no test port is never
// checked on the port the service sent, which may belong to some other
// local service. The first inbound's test port is written into the record.
bool TestBatch::assignPortsLocked(Job& job) {
    releasePortsLocked(job);
    V2RayClientConfig& config = configs_[job.idx]->Config;
    const size_t needed = testPortsNeeded(config);
    if (needed == 0) return false;
    for (size_t i = 0; i < needed; ++i) {
        auto port = firstFreePort(options_.firstPort, options_.lastPort, portsHeld_);
        if (!port) {
            releasePortsLocked(job);
            return false;
        }
        portsHeld_.insert(*port);
        job.ports.push_back(*port);
    }
    config.Inbounds.front().Port = std::to_string(job.ports.front());
    job.byteConfig = ByteDump(withTestPorts(config, job.ports));
    return true;
}

void TestBatch::releasePortsLocked(Job& job) {
    for (int port : job.ports) portsHeld_.erase(port);
    job.ports.clear();
}

void TestBatch::lane(Job first) {
    std::optional<Job> job = std::move(first);
    while (job) {
        bool passed = run(*job);
        {
            std::lock_guard lock(mutex_);
            verdicts_[job->idx] = passed ? Verdict::Passed : Verdict::Failed;
            if (passed) bestPassed_ = std::min(bestPassed_, job->idx);
            releasePortsLocked(*job);
        }
        progress_.add();
        if (!passed && readableBefore(cancel_.fd(), Clock::now() + kPauseAfterFailedCheck)) return;
        std::lock_guard lock(mutex_);
        job = takeLocked();
    }
}

bool TestBatch::run(Job& job) {
    // A port taken in the gap between the probe and the engine's own bind
    // (another run probing the same range, any other program) says nothing
    // of the configuration: it starts again on fresh ports.
    for (int attempt = 1;; ++attempt) {
        {
            std::lock_guard lock(mutex_);
            if (attempt > 1) assignPortsLocked(job);
            if (job.ports.empty()) return false;
            peak_ = std::max(peak_, ++alive_);
        }
        const auto launched = Clock::now();
        bool portTaken = false;
        bool passed = false;
        if (auto instance = startInstance(engine_, job.byteConfig, &portTaken)) {
            engine_.collectGarbage();
            if (!readableBefore(cancel_.fd(), launched + kSettlePause))
                passed = checkSocks5Entry(job.ports.front(), options_.echoUrl, cancel_.fd()).isOk();
            instance.value().close();
        }
        {
            std::lock_guard lock(mutex_);
            --alive_;
        }
        if (passed || !portTaken || attempt == kTestPortAttempts || cancel_.fired()) return passed;
    }
}

Result<WorkingConfig> TestBatch::firstWorking(int interruptFd) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            size_t first = 0;
            while (first < verdicts_.size() && verdicts_[first] == Verdict::Failed) ++first;
            if (first == verdicts_.size()) {
                cancel_.fire();
                return Error("non working proxy protocol");
            }
            if (verdicts_[first] == Verdict::Passed) {
                cancel_.fire();
                return WorkingConfig{*configs_[first], first};
            }
        }
        pollfd fds[2] = {{progress_.fd(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
        if (pollRetry(fds, 2, -1) < 0) {
            cancel_.fire();
            return Error("cannot wait for the configuration checks: " + errnoText(errno));
        }
        if (fds[1].revents != 0) {
            cancel_.fire();
            return Error("interrupted");
        }
        progress_.drain();
    }
}

void TestBatch::close() {
    cancel_.fire();
    for (auto& lane : lanes_)
        if (lane.joinable()) lane.join();
}

size_t TestBatch::peakInstances() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace velmora::proxy
