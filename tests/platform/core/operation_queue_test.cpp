/*
 * Checks both kinds of operation queue: created queues, which run work at the same time on other
 * threads, and the main queue, which feeds the main loop. Work on a created queue proceeds by
 * itself, while main queue work needs the test to spin the loop. The operations capture locals by
 * reference, so each test waits for them before it returns.
 */
#include "platform/core/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace platform {
namespace {

// Operations overlap: each waits until all have started, which only
// finishes if the queue runs them at the same time.
TEST(OperationQueue, RunsOperationsConcurrentlyWithoutLimit) {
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
            // Waiting releases the mutex, which lets the next operation in to raise the count.
            // With fewer than 32 running at once the wait ends after 10 s and allMet falls short,
            // so the test fails instead of hanging.
            if (cv.wait_for(lock, 10s, [&] { return started == kOps; })) ++allMet;
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(allMet, kOps);
    EXPECT_EQ(onMain, 0);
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
