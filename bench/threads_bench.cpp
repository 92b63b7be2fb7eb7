// Threads: the peak number of threads beyond the process's base while 2,000
// jobs that each block for 20 ms run on one operation queue (the pool's
// width, 64, bounds it). The same reading at 10,000 bets in flight is taken
// by the memory benchmark.
#include <atomic>
#include <thread>

#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"

namespace {

using namespace bench;

void BM_ThreadsBlockingJobs(benchmark::State& state) {
    const std::size_t jobs = count(2000, 100);
    for (auto _ : state) {
        auto queue = platform::OperationQueue::create();
        const std::size_t base = threadCount();
        std::atomic<std::size_t> done{0};
        const auto start = Clock::now();
        for (std::size_t i = 0; i < jobs; ++i)
            queue->addOperation([&] {
                std::this_thread::sleep_for(20ms);
                ++done;
            });
        std::size_t peak = threadCount();
        while (done.load() < jobs && Clock::now() - start < 120s) {
            peak = std::max(peak, threadCount());
            std::this_thread::sleep_for(2ms);
        }
        queue->waitUntilAllOperationsAreFinished();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["jobs"] = static_cast<double>(jobs);
        state.counters["peak_threads_beyond_base"] = static_cast<double>(peak > base ? peak - base : 0);
    }
}

BENCHMARK(BM_ThreadsBlockingJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
