#include "platform/core/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace platform {
namespace {

TEST(MainLoop, TestMainIsTheMainThread) {
    EXPECT_TRUE(isMainThread());
    bool other = true;
    std::thread([&] { other = isMainThread(); }).join();
    EXPECT_FALSE(other);
}

// Jobs posted from many threads run on the main thread, each thread's jobs
// in the order that thread posted them, and none is lost.
TEST(MainLoop, PostedJobsRunInOrderFromManyThreads) {
    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> ran{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                postToMain([&, t, i] {
                    if (!isMainThread()) offMain = true;
                    seen[t].push_back(i);
                    ++ran;
                });
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(runMainLoopUntil([&] { return ran == kThreads * kPerThread; }, 10s));
    EXPECT_FALSE(offMain);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

// A single poster's jobs keep a strict global order, also when a job spins
// the loop itself (nested) and posts more.
TEST(MainLoop, NestedRunKeepsOrder) {
    std::vector<int> order;
    postToMain([&] {
        order.push_back(1);
        postToMain([&] { order.push_back(3); });
        runMainLoopUntil([&] { return order.size() == 3; }, 2s);
        order.push_back(4);
    });
    postToMain([&] { order.push_back(2); });
    ASSERT_TRUE(runMainLoopUntil([&] { return order.size() == 4; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainLoop, RunUntilTimesOutAndSeesOtherThreads) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runMainLoopUntil([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A flag set by another thread without posting is noticed.
    std::atomic<bool> flag{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return flag.load(); }, 5s));
    setter.join();
}

// Off the main thread the call only waits: main-thread jobs never run there.
TEST(MainLoop, RunUntilOffTheMainThreadRunsNoJobs) {
    std::atomic<bool> jobRan{false}, jobOnMain{false}, waited{false};
    postToMain([&] {
        jobOnMain = isMainThread();
        jobRan = true;
    });
    std::thread worker([&] { waited = runMainLoopUntil([&] { return jobRan.load(); }, 5s); });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(jobRan);  // nobody has spun the main loop yet
    runMainLoopUntil([&] { return jobRan.load(); }, 5s);
    worker.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(jobOnMain);
}

TEST(MainLoop, TimersFireInDelayOrderAndCancelStopsThem) {
    std::vector<int> fired;
    TimerId late = scheduleTimer(60ms, [&] { fired.push_back(2); });
    TimerId early = scheduleTimer(10ms, [&] { fired.push_back(1); });
    TimerId cancelled = scheduleTimer(20ms, [&] { fired.push_back(99); });
    EXPECT_NE(late, early);
    EXPECT_NE(early, cancelled);
    cancelTimer(cancelled);
    ASSERT_TRUE(runMainLoopUntil([&] { return fired.size() == 2; }, 5s));
    runMainLoopFor(40ms);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    cancelTimer(late);       // already fired: no effect
    cancelTimer(123456789);  // unknown: no effect
}

TEST(MainLoop, TimerCancelledFromAnotherThread) {
    bool fired = false;
    TimerId id = scheduleTimer(50ms, [&] { fired = true; });
    std::thread([&] { cancelTimer(id); }).join();
    runMainLoopFor(100ms);
    EXPECT_FALSE(fired);
}

TEST(MainLoop, ThrowingJobDoesNotStopTheLoop) {
    bool after = false;
    postToMain([] { throw std::runtime_error("boom"); });
    postToMain([&] { after = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return after; }, 2s));
}

}  // namespace
}  // namespace platform
