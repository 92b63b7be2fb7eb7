#include "platform/core/operation_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace platform {
namespace {

// Operations overlap: each waits until all have started, which only
// finishes if the queue runs them at the same time.
TEST(OperationQueue, RunsOperationsConcurrently) {
    auto queue = OperationQueue::create();
    EXPECT_FALSE(queue->isMainQueue());
    constexpr int kOps = 32;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> allMet{0}, onMain{0};
    for (int i = 0; i < kOps; ++i)
        queue->addOperation([&] {
            if (isMainThread()) ++onMain;
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            if (cv.wait_for(lock, 10s, [&] { return started == kOps; })) ++allMet;
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(allMet, kOps);
    EXPECT_EQ(onMain, 0);
}

// More blocking jobs than the pool is wide: at most 64 run at once, the
// rest wait their turn, and every one runs.
TEST(OperationQueue, RunsAtMost64AtOnceAndEveryJobInTheEnd) {
    auto queue = OperationQueue::create();
    constexpr int kJobs = 400;
    std::atomic<int> running{0}, peak{0}, done{0};
    for (int i = 0; i < kJobs; ++i)
        queue->addOperation([&] {
            const int now = ++running;
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(5ms);
            --running;
            ++done;
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), kJobs);
    EXPECT_LE(peak.load(), 64);
    EXPECT_GT(peak.load(), 1);
}

// Jobs that add jobs to their own queue and wait for them: more of them
// than the pool has workers cannot hold every worker while their jobs wait.
TEST(OperationQueue, JobsWaitingForJobsTheyAddedCannotDeadlockThePool) {
    auto queue = OperationQueue::create();
    constexpr int kParents = 200, kChildren = 5;
    std::atomic<int> childrenDone{0}, parentsDone{0}, parentsSawTheirChildren{0};
    for (int p = 0; p < kParents; ++p)
        queue->addOperation([&, queue] {
            auto mine = std::make_shared<std::atomic<int>>(0);
            for (int c = 0; c < kChildren; ++c)
                queue->addOperation([&, mine] {
                    std::this_thread::sleep_for(1ms);
                    ++*mine;
                    ++childrenDone;
                });
            queue->waitUntilAllOperationsAreFinished();
            if (*mine == kChildren) ++parentsSawTheirChildren;
            ++parentsDone;
        });
    ASSERT_TRUE(runMainLoopUntil([&] { return parentsDone.load() == kParents; }, 120s))
        << parentsDone.load() << " of " << kParents << " parents returned";
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(childrenDone.load(), kParents * kChildren);
    EXPECT_EQ(parentsSawTheirChildren.load(), kParents);
}

// Workers left idle by a burst retire even while a trickle of jobs goes on:
// each job wakes the worker that slept last, so the others stay asleep for
// their whole idle lifetime (about five seconds) and leave.
TEST(OperationQueue, IdleWorkersRetireWhileATrickleOfJobsGoesOn) {
    auto queue = OperationQueue::create();
    constexpr int kBurst = 16;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<pid_t> burstThreads;
    for (int i = 0; i < kBurst; ++i)
        queue->addOperation([&] {
            std::unique_lock lock(m);
            burstThreads.push_back(gettid());
            ++started;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return started == kBurst; });
        });
    queue->waitUntilAllOperationsAreFinished();
    ASSERT_EQ(burstThreads.size(), static_cast<std::size_t>(kBurst));

    auto alive = [&] {
        int count = 0;
        for (pid_t tid : burstThreads)
            if (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) ++count;
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int stillAlive = kBurst;
    while (std::chrono::steady_clock::now() < deadline && (stillAlive = alive()) > 1) {
        queue->addOperation([] {});
        queue->waitUntilAllOperationsAreFinished();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(stillAlive, 1) << "burst workers still running after 30 s of a trickle of jobs";
}

TEST(OperationQueue, WaitCoversOperationsAddedByOperations) {
    auto queue = OperationQueue::create();
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i)
        queue->addOperation([&, queue] {
            // The inner operation is added before the outer one returns, so the queue has no idle
            // moment between them: 100 outer plus 100 inner give 200.
            queue->addOperation([&] { ++done; });
            ++done;
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done, 200);
}

TEST(OperationQueue, QueueMayGoAwayWhileItsOperationsRun) {
    std::atomic<bool> ran{false};
    {
        auto queue = OperationQueue::create();
        queue->addOperation([&] {
            std::this_thread::sleep_for(20ms);
            ran = true;
        });
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return ran.load(); }, 5s));
}

TEST(OperationQueue, MainQueueRunsOnTheMainThreadInOrder) {
    auto main = OperationQueue::mainQueue();
    EXPECT_TRUE(main->isMainQueue());
    EXPECT_EQ(main, OperationQueue::mainQueue());
    std::vector<int> order;
    bool allOnMain = true;
    std::thread adder([&] {
        for (int i = 0; i < 100; ++i)
            main->addOperation([&, i] {
                // The plain bool and vector need no lock, because the jobs and the check below run
                // on the main thread.
                allOnMain = allOnMain && isMainThread();
                order.push_back(i);
            });
        // Interleaves with postToMain in one order.
        postToMain([&] { order.push_back(100); });
    });
    adder.join();
    ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 101; }, 5s));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(OperationQueue, MainQueueWaitFromAnotherThread) {
    auto main = OperationQueue::mainQueue();
    std::atomic<bool> ran{false}, waited{false};
    main->addOperation([&] { ran = true; });
    std::thread waiter([&] {
        main->waitUntilAllOperationsAreFinished();
        waited = ran.load();
    });
    // The loop must be spun before the join: the waiter is blocked until the main thread has run
    // the operation.
    runMainLoopUntil([&] { return ran.load(); }, 5s);
    waiter.join();
    EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace platform
