#include "proxy/test_batch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "platform/poll_retry.h"
#include "platform/settings.h"
#include "platform/sys_error.h"
#include "proxy/engine_task.h"
#include "proxy/free_ports.h"
#include "proxy/health_check.h"
#include "proxy/render.h"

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
      bestPassed_(configs_.size()),
      progress_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!progress_) throw std::runtime_error("cannot create the test progress event (eventfd)");
    const size_t lanes = std::min(std::max<size_t>(options_.window, 1), configs_.size());
    try {
        for (size_t i = 0; i < lanes; ++i) {
            std::optional<Job> job;
            {
                std::lock_guard lock(mutex_);
                job = takeLocked();
            }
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
    V2RayClientConfig& config = configs_[job.idx]->Config;
    // A configuration without inbounds has no entry to test; one that gets
    // no test port is never checked on the port the service sent, which
    // may belong to some other local service.
    if (config.Inbounds.empty()) return job;
    job.port = firstFreePort(options_.firstPort, options_.lastPort, portsHeld_);
    if (!job.port) return job;
    portsHeld_.insert(*job.port);
    config.Inbounds.front().Port = std::to_string(*job.port);
    job.byteConfig = ByteDump(config);
    return job;
}

void TestBatch::lane(Job first) {
    std::optional<Job> job = std::move(first);
    while (job) {
        bool passed = run(*job);
        {
            std::lock_guard lock(mutex_);
            verdicts_[job->idx] = passed ? Verdict::Passed : Verdict::Failed;
            if (passed) bestPassed_ = std::min(bestPassed_, job->idx);
            if (job->port) portsHeld_.erase(*job->port);
        }
        notifyProgress();
        if (!passed && readableBefore(cancel_.fd(), Clock::now() + kPauseAfterFailedCheck)) return;
        std::lock_guard lock(mutex_);
        job = takeLocked();
    }
}

bool TestBatch::run(const Job& job) {
    if (!job.port) return false;
    const auto launched = Clock::now();
    {
        std::lock_guard lock(mutex_);
        peak_ = std::max(peak_, ++alive_);
    }
    bool passed = false;
    if (auto instance = startInstance(engine_, job.byteConfig)) {
        engine_.collectGarbage();
        if (!readableBefore(cancel_.fd(), launched + kSettlePause))
            passed = checkSocks5Entry(*job.port, options_.echoUrl, cancel_.fd()).isOk();
        instance.value().close();
    }
    std::lock_guard lock(mutex_);
    --alive_;
    return passed;
}

void TestBatch::notifyProgress() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(progress_.get(), &one, sizeof one);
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
        pollfd fds[2] = {{progress_.get(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
        if (pollRetry(fds, 2, -1) < 0) {
            cancel_.fire();
            return Error("cannot wait for the configuration checks: " + errnoText(errno));
        }
        if (fds[1].revents != 0) {
            cancel_.fire();
            return Error("interrupted");
        }
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(progress_.get(), &count, sizeof count);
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
