// Memory per request: heap bytes in use (mallinfo2) at N requests in flight
// over the reading before them, divided by N, and what is still in use once
// all have completed; through the client library and through a bare
// libcurl multi handle.
#include <malloc.h>

#include <algorithm>

#include "bench/support.h"
#include "platform/core/main_loop.h"

namespace {

using namespace bench;

std::size_t requests() { return count(10000, 50); }

double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Settles the process between readings: callbacks posted meanwhile run, and
// the service forgets the requests it recorded (its log is not the client's).
double settledHeap() {
    platform::runMainLoopFor(smoke() ? 20ms : 1000ms);
    Env::get().service().clearRequests();
    return heapInUse();
}

void report(benchmark::State& state, double baseline, double peak, double after, std::size_t n) {
    state.counters["peak_bytes_per_request"] = (peak - baseline) / static_cast<double>(n);
    state.counters["retained_bytes"] = after - baseline;
    state.counters["retained_bytes_per_request"] = (after - baseline) / static_cast<double>(n);
    state.counters["requests"] = static_cast<double>(n);
}

void BM_MemorySDK(benchmark::State& state) {
    static std::shared_ptr<Wagerin> client = [] {
        auto c = Env::get().makeClient();
        sdkBets(*c, 600, 64);  // connections, queue workers and caches exist before the readings
        return c;
    }();
    static const nlohmann::json body = nlohmann::json::parse(kBetBody);
    auto& service = Env::get().service();
    const std::size_t n = requests();
    for (auto _ : state) {
        const double baseline = settledHeap();
        const std::size_t baseThreads = threadCount();
        // The service holds the replies on every connection until all N are
        // issued, so that all N are in flight at the reading.
        wagerin_service::Fault gate;
        gate.pathPrefix = "/games/";
        gate.delay = smoke() ? 100ms : 1500ms;
        gate.times = 6;
        service.addFault(gate);
        const auto start = Clock::now();

        std::size_t done = 0, failed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            client->betForGame(
                kGame, body,
                [&](std::optional<nlohmann::json> reply) {
                    if (!reply) ++failed;
                    ++done;
                },
                [&](std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string>,
                    const platform::Error& error) {
                    if (!failed) reportFailure(response.get(), error);
                    ++failed;
                    ++done;
                });
        }
        const std::size_t inFlight = n - done;
        const double issued = heapInUse();
        // The loader has taken them all in while the service holds its replies.
        platform::runMainLoopFor(smoke() ? 20ms : 500ms);
        const double held = heapInUse();
        double peak = std::max(issued, held);
        std::size_t peakThreads = threadCount();
        auto nextReading = Clock::now();
        platform::runMainLoopUntil(
            [&] {
                if (Clock::now() >= nextReading) {
                    peak = std::max(peak, heapInUse());
                    peakThreads = std::max(peakThreads, threadCount());
                    nextReading = Clock::now() + 25ms;  // a reading locks every arena
                }
                return done == n;
            },
            300s);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        service.clearFaults();
        const double after = settledHeap();
        report(state, baseline, peak, after, n);
        state.counters["in_flight_at_reading"] = static_cast<double>(inFlight);
        state.counters["peak_threads_beyond_base"] =
            static_cast<double>(peakThreads > baseThreads ? peakThreads - baseThreads : 0);
        state.counters["issued_bytes_per_request"] = (issued - baseline) / static_cast<double>(n);
        state.counters["held_bytes_per_request"] = (held - baseline) / static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed + (n - done));
        if (done == 0) state.SkipWithError("no bet was answered");
    }
}

void BM_MemoryRawCurl(benchmark::State& state) {
    static RawClient raw;
    static const bool warm = (raw.bets(600, 64), true);
    (void)warm;
    const std::size_t n = requests();
    for (auto _ : state) {
        const double baseline = settledHeap();
        const auto start = Clock::now();
        raw.add(n);  // none has been answered yet: all N are in flight
        const double peak = heapInUse();
        const std::size_t failed = raw.drive();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const double after = settledHeap();
        report(state, baseline, peak, after, n);
        state.counters["in_flight_at_reading"] = static_cast<double>(n);
        state.counters["failed"] = static_cast<double>(failed);
    }
}

BENCHMARK(BM_MemorySDK)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryRawCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
