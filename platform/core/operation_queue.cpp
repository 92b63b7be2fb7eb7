// Operation queues: a bounded pool of worker threads per queue, and the main
// queue.
#include "platform/core/operation_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/shutdown.h"
#include "platform/core/spin.h"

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

// Operations dropped at shutdown. They are kept, never run nor destroyed:
// destroying what they captured could run code during the process's teardown.
void abandon(std::deque<Job>& jobs) {
    static auto* abandoned = new std::vector<Job>;
    static std::mutex* mutex = new std::mutex;
    std::lock_guard lock(*mutex);
    for (Job& job : jobs) abandoned->push_back(std::move(job));
    jobs.clear();
}

// Worker threads per queue at most (the platform's default width); jobs
// beyond them wait, in the order added.
constexpr std::size_t kMaxWorkers = 64;
constexpr auto kIdleLifetime = std::chrono::seconds(5);
// A worker that finds no job looks again for a moment before it sleeps, so
// that jobs arriving close together reach a worker that is awake: for at
// least kMinSpin, and, when the last job came within kMaxSpin of the queue
// running dry, for about as long as that took again (one worker at a time).
// Waking a sleeping thread costs more than the job itself usually does.
constexpr auto kMinSpin = std::chrono::microseconds(40);
constexpr auto kMaxSpin = std::chrono::microseconds(250);
// How deep an operation that waits for its own queue runs the queue's jobs
// itself; deeper waits lend their thread's place in the pool instead.
constexpr int kMaxHelpDepth = 16;
// How long the shutdown waits for operations that are running to return.
constexpr auto kShutdownWait = std::chrono::seconds(2);

// A worker asleep waiting for a job, woken by the one who pops it.
struct IdleWorker {
    std::condition_variable wake;
    bool woken = false;
};

// Shared by the queue and its workers, so a worker may outlive the queue
// object and finish what was added.
struct Pool {
    std::mutex mutex;
    std::condition_variable allDone;
    std::condition_variable workerLeft;
    std::deque<Job> jobs;
    // Workers asleep, the one that went to sleep last at the back. A job
    // wakes the last one: its thread and caches are the warmest, and the
    // workers at the front stay asleep long enough to retire.
    std::vector<IdleWorker*> idle;
    std::size_t spinning = 0;    // workers awake looking for a job
    // When a worker last found the queue empty, and how long the next job
    // then took to come.
    std::chrono::steady_clock::time_point ranDry{};
    std::chrono::steady_clock::duration lastGap = std::chrono::steady_clock::duration::max();
    std::size_t unfinished = 0;  // queued plus running
    std::size_t waiters = 0;     // operations of this queue waiting for it to finish
    std::size_t lent = 0;        // of those, the ones that run no jobs meanwhile
    std::atomic<std::size_t> queued{0};  // jobs.size(), read by spinning workers
    std::list<std::thread> workers;  // each worker's own thread, while it runs its loop
    std::vector<std::thread> retired;  // workers that left their loop, to be joined
    bool stopping = false;

    ~Pool() {
        // Only retired workers are left (each running one holds the pool).
        for (std::thread& t : retired) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // the last worker, releasing the pool on its way out
            } else {
                t.join();
            }
        }
    }
};

// The pool whose worker the current thread is, if any, and how deep its
// operations are nested (an operation waiting for its queue runs others).
thread_local Pool* tPool = nullptr;
thread_local int tDepth = 0;

// With the pool's mutex held: takes the next job and runs it unlocked.
void runNext(Pool& pool, std::unique_lock<std::mutex>& lock) {
    Job job = std::move(pool.jobs.front());
    pool.jobs.pop_front();
    pool.queued.store(pool.jobs.size(), std::memory_order_relaxed);
    lock.unlock();
    ++tDepth;
    runOperation(job);
    --tDepth;
    job = nullptr;  // release captures before reporting completion
    lock.lock();
    --pool.unfinished;
    // Waiters inside the queue's own operations wait for fewer than all.
    if (pool.unfinished == 0 || pool.waiters > 0) pool.allDone.notify_all();
}

// Looks for a job without the lock for a moment; true when one is queued.
bool spinForJob(Pool& pool, std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration spin = kMinSpin;
    if (pool.spinning == 0 && pool.lastGap < kMaxSpin * 2 / 3) spin = std::max(spin, pool.lastGap * 3 / 2);
    pool.ranDry = now;
    ++pool.spinning;
    lock.unlock();
    const bool found = spinUntil(now + spin, [&] { return pool.queued.load(std::memory_order_relaxed) > 0; });
    lock.lock();
    --pool.spinning;
    return found || !pool.jobs.empty();
}

void workerLoop(std::shared_ptr<Pool> pool, std::list<std::thread>::iterator self) {
    tPool = pool.get();
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->stopping) break;
        if (pool->jobs.empty() && !spinForJob(*pool, lock)) {
            if (pool->stopping) break;
            IdleWorker me;
            pool->idle.push_back(&me);
            const bool woke = me.wake.wait_for(lock, kIdleLifetime, [&] { return me.woken || pool->stopping; });
            if (!me.woken) std::erase(pool->idle, &me);
            if (!woke || pool->stopping) break;  // idle too long, or the process ends
        }
        if (pool->jobs.empty()) continue;  // another worker took it
        runNext(*pool, lock);
    }
    pool->retired.push_back(std::move(*self));
    pool->workers.erase(self);
    pool->workerLeft.notify_all();
    tPool = nullptr;
}

// Every worker pool of the process, for the shutdown.
struct Pools {
    std::mutex mutex;
    std::vector<std::weak_ptr<Pool>> pools;
};

Pools& pools() {
    static auto* p = new Pools;  // never destroyed: the shutdown runs from exit()
    return *p;
}

// Abandons what is queued, tells every worker to leave, and joins them once
// the operations they run have returned (each pool is given what is left of
// one bound; a worker still busy after it is left running).
void stopPools() {
    std::vector<std::shared_ptr<Pool>> live;
    {
        std::lock_guard lock(pools().mutex);
        for (auto& weak : pools().pools)
            if (auto pool = weak.lock()) live.push_back(std::move(pool));
    }
    for (auto& pool : live) {
        std::lock_guard lock(pool->mutex);
        pool->stopping = true;
        pool->unfinished -= pool->jobs.size();
        abandon(pool->jobs);
        pool->queued.store(0);
        for (IdleWorker* worker : pool->idle) worker->wake.notify_one();
        pool->allDone.notify_all();
    }
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    std::size_t busy = 0;
    for (auto& pool : live) {
        std::vector<std::thread> finished;
        {
            std::unique_lock lock(pool->mutex);
            // A worker that ends the process waits for the others, not for itself.
            const std::size_t own = tPool == pool.get() ? 1 : 0;
            pool->workerLeft.wait_until(lock, deadline, [&] { return pool->workers.size() <= own; });
            busy += pool->workers.size() - own;
            finished.swap(pool->retired);
        }
        for (std::thread& t : finished) t.join();
    }
    if (busy > 0) log("Operation queues: " + std::to_string(busy) + " operations still running at exit");
}

void registerPool(const std::shared_ptr<Pool>& pool) {
    static std::once_flag once;
    std::call_once(once, [] { runAtShutdown(ShutdownStage::Workers, stopPools); });
    std::lock_guard lock(pools().mutex);
    auto& list = pools().pools;
    std::erase_if(list, [](const std::weak_ptr<Pool>& weak) { return weak.expired(); });
    list.push_back(pool);
}

class WorkerQueue final : public OperationQueue {
public:
    WorkerQueue() { registerPool(pool_); }

    void addOperation(Job job) override {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(pool_->mutex);
            if (pool_->stopping) {
                std::deque<Job> dropped;
                dropped.push_back(std::move(job));
                abandon(dropped);
                return;
            }
            if (pool_->jobs.empty() && pool_->ranDry != std::chrono::steady_clock::time_point{})
                pool_->lastGap = std::chrono::steady_clock::now() - pool_->ranDry;
            pool_->jobs.push_back(std::move(job));
            pool_->queued.store(pool_->jobs.size(), std::memory_order_relaxed);
            ++pool_->unfinished;
            finished.swap(pool_->retired);
            // A worker that is awake takes the job; else one asleep is woken;
            // else a new one starts while the pool is below its width. Beyond
            // it the job waits for the first worker that frees up.
            const std::size_t queued = pool_->jobs.size();
            if (pool_->spinning >= queued) {
            } else if (!pool_->idle.empty()) {
                IdleWorker* worker = pool_->idle.back();
                pool_->idle.pop_back();
                worker->woken = true;
                worker->wake.notify_one();
            } else if (pool_->workers.size() < kMaxWorkers + pool_->lent) {
                startWorker();
            }
            if (pool_->waiters > 0) pool_->allDone.notify_all();  // a waiting operation may run it
        }
        for (std::thread& t : finished) t.join();
    }
    bool isMainQueue() const override { return false; }
    void waitUntilAllOperationsAreFinished() override {
        std::unique_lock lock(pool_->mutex);
        if (tPool != pool_.get()) {
            pool_->allDone.wait(lock, [&] { return pool_->unfinished == 0; });
            return;
        }
        // An operation of this queue waits for every other one: it cannot
        // wait for itself, nor for the others that wait likewise. Meanwhile
        // it runs queued jobs itself, so that jobs waiting for jobs they
        // added cannot hold every worker of the pool.
        ++pool_->waiters;
        bool lending = false;
        while (pool_->unfinished > pool_->waiters && !pool_->stopping) {
            if (!pool_->jobs.empty() && tDepth < kMaxHelpDepth) {
                runNext(*pool_, lock);
                continue;
            }
            if (!lending && tDepth >= kMaxHelpDepth) {
                lending = true;  // this thread runs nothing more: another may start in its place
                ++pool_->lent;
                if (!pool_->jobs.empty() && pool_->idle.empty() && pool_->spinning == 0) startWorker();
            }
            pool_->allDone.wait(lock);
        }
        if (lending) --pool_->lent;
        --pool_->waiters;
        pool_->allDone.notify_all();  // fewer waiters: the others wait for fewer
    }

private:
    // With the pool's mutex held: the worker starts once it is released.
    void startWorker() {
        auto self = pool_->workers.emplace(pool_->workers.end());
        try {
            *self = std::thread(workerLoop, pool_, self);
        } catch (const std::system_error& e) {
            pool_->workers.erase(self);
            log(std::string("Operation queue: cannot start a worker: ") + e.what());
        }
    }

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
    // Never destroyed: the loader and the workers may still reach it while
    // the process ends.
    static const auto* queue = new std::shared_ptr<OperationQueue>(std::make_shared<MainQueue>());
    return *queue;
}

}  // namespace platform
