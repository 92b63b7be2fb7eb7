// Operation queues: a growing pool of worker threads, and the main queue.
#include "platform/core/operation_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/core/log.h"

namespace platform {
namespace {

void runOperation(const Job& job) {
    if (!job) return;
    try {
        job();
    } catch (const std::exception& e) {
        log(std::string("Uncaught exception in operation: ") + e.what());
    } catch (...) {
        log("Uncaught exception in operation");
    }
}

// Shared by the queue and its workers, so a worker may outlive the queue
// object and finish what was added.
struct Pool {
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable allDone;
    std::deque<Job> jobs;
    std::size_t idle = 0;        // workers waiting for a job
    std::size_t unfinished = 0;  // queued plus running
};

constexpr auto kIdleLifetime = std::chrono::seconds(5);

void workerLoop(std::shared_ptr<Pool> pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->jobs.empty()) {
            ++pool->idle;
            const bool woke = pool->workAvailable.wait_for(lock, kIdleLifetime, [&] { return !pool->jobs.empty(); });
            --pool->idle;
            if (!woke) return;  // idle too long
        }
        Job job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        lock.unlock();
        runOperation(job);
        job = nullptr;  // release captures before reporting completion
        lock.lock();
        if (--pool->unfinished == 0) pool->allDone.notify_all();
    }
}

class WorkerQueue final : public OperationQueue {
public:
    void addOperation(Job job) override {
        std::unique_lock lock(pool_->mutex);
        pool_->jobs.push_back(std::move(job));
        ++pool_->unfinished;
        // Every queued job beyond the idle workers gets a new worker: no limit.
        if (pool_->idle >= pool_->jobs.size()) {
            pool_->workAvailable.notify_one();
            return;
        }
        lock.unlock();
        std::thread(workerLoop, pool_).detach();
    }
    bool isMainQueue() const override { return false; }
    void waitUntilAllOperationsAreFinished() override {
        std::unique_lock lock(pool_->mutex);
        pool_->allDone.wait(lock, [&] { return pool_->unfinished == 0; });
    }

private:
    std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

class MainQueue final : public OperationQueue {
public:
    void addOperation(Job job) override {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->unfinished;
        }
        postToMain([state = state_, job = std::move(job)]() mutable {
            runOperation(job);
            job = nullptr;
            std::lock_guard lock(state->mutex);
            if (--state->unfinished == 0) state->allDone.notify_all();
        });
    }
    bool isMainQueue() const override { return true; }
    void waitUntilAllOperationsAreFinished() override {
        if (isMainThread()) {
            // Blocking here would stop the very loop that runs the operations.
            runMainLoopUntil(
                [&] {
                    std::lock_guard lock(state_->mutex);
                    return state_->unfinished == 0;
                },
                std::chrono::hours(24));
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->allDone.wait(lock, [&] { return state_->unfinished == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable allDone;
        std::size_t unfinished = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::shared_ptr<OperationQueue> OperationQueue::create() { return std::make_shared<WorkerQueue>(); }

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
    static const std::shared_ptr<OperationQueue> queue = std::make_shared<MainQueue>();
    return queue;
}

}  // namespace platform
