// Bet round trips: backed bets through the client library (pipeline, URL
// loading, service, reply on the client's queue, callback on the main
// thread) against the same POSTs on a bare libcurl multi handle with the
// same connection reuse, at 1, 64 and 512 requests in flight.
#include "bench/support.h"

namespace {

using namespace bench;

std::size_t bets() { return count(3000, 20); }

// Both clients open their connections before anything is timed.
void warmUp(const std::function<std::size_t(std::size_t, std::size_t)>& run) { run(24, 12); }

template <typename Run>
void measure(benchmark::State& state, Run&& run) {
    const auto inFlight = static_cast<std::size_t>(state.range(0));
    const std::size_t total = bets();
    warmUp(run);
    for (auto _ : state) {
        ServiceLoad load;
        const auto start = Clock::now();
        const std::size_t failed = run(total, inFlight);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        load.finish(state, seconds);
        state.counters["bets_per_s"] = static_cast<double>(total - failed) / seconds;
        state.counters["failed"] = static_cast<double>(failed);
        if (failed == total) state.SkipWithError("every bet failed");
    }
}

void BM_BetSDK(benchmark::State& state) {
    static std::shared_ptr<Wagerin> client = Env::get().makeClient();
    measure(state, [&](std::size_t total, std::size_t inFlight) { return sdkBets(*client, total, inFlight); });
}

void BM_BetRawCurl(benchmark::State& state) {
    static RawClient raw;
    measure(state, [&](std::size_t total, std::size_t inFlight) { return raw.bets(total, inFlight); });
}

BENCHMARK(BM_BetSDK)->ArgName("inflight")->Arg(1)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BetRawCurl)->ArgName("inflight")->Arg(1)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
