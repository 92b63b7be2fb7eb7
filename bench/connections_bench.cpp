// Connection reuse: the connections the service accepted for 1,000 bets
// placed one after another, and for 1,000 bets with 64 in flight, through
// the client library and through a bare libcurl multi handle.
#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"

namespace {

using namespace bench;

std::size_t bets() { return count(1000, 20); }

// Lets the service close the connections earlier runs left open (it keeps
// idle ones two seconds), so that each run starts with none. The main loop
// runs meanwhile, as in an app: what the client's page has posted to it is
// done by then, not during the next run.
void closeIdleConnections() {
    if (!smoke()) platform::runMainLoopFor(2500ms);
}

template <typename Run>
void measure(benchmark::State& state, Run&& run) {
    const auto inFlight = static_cast<std::size_t>(state.range(0));
    auto& service = Env::get().service();
    for (auto _ : state) {
        state.PauseTiming();
        closeIdleConnections();
        state.ResumeTiming();
        const long accepted = service.connectionsAccepted();
        const auto start = Clock::now();
        const std::size_t failed = run(bets(), inFlight);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["accepted"] = static_cast<double>(service.connectionsAccepted() - accepted);
        state.counters["bets"] = static_cast<double>(bets());
        state.counters["failed"] = static_cast<double>(failed);
        if (failed == bets()) state.SkipWithError("every bet failed");
    }
}

void BM_ConnectionsSDK(benchmark::State& state) {
    // Each client makes a few bets before its first timed run: what a
    // process does once (the trust store read, threads started, the
    // client's page set up) is no part of a cold start.
    static std::shared_ptr<Wagerin> client = [] {
        auto c = Env::get().makeClient();
        sdkBets(*c, 24, 12);
        return c;
    }();
    const long opened = platform::URLConnection::connectionsOpened();
    measure(state, [&](std::size_t total, std::size_t inFlight) { return sdkBets(*client, total, inFlight); });
    state.counters["opened"] = static_cast<double>(platform::URLConnection::connectionsOpened() - opened);
}

void BM_ConnectionsRawCurl(benchmark::State& state) {
    static RawClient raw;
    [[maybe_unused]] static const std::size_t warmUpFailures = raw.bets(24, 12);
    const long opened = raw.connectionsOpened();
    measure(state, [&](std::size_t total, std::size_t inFlight) { return raw.bets(total, inFlight); });
    state.counters["opened"] = static_cast<double>(raw.connectionsOpened() - opened);
}

BENCHMARK(BM_ConnectionsSDK)->ArgName("inflight")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsRawCurl)->ArgName("inflight")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
