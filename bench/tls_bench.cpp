// A new TLS connection: the first request on a connection of its own
// ("Connection: close"), through the platform's URL loading and through a
// bare libcurl handle that trusts the same CAs with curl's CA cache on. The
// median over the requests of a run.
#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"

namespace {

using namespace bench;

std::size_t requests() { return count(60, 3); }

std::string accountURL() { return Env::get().service().httpsBase() + "/1.0/account?access_token=" + kToken; }

template <typename One>
void measure(benchmark::State& state, One&& one) {
    one();  // the trust store is built before anything is timed
    for (auto _ : state) {
        std::vector<double> samples;
        std::size_t failed = 0;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < requests(); ++i) {
            if (auto ms = one()) {
                samples.push_back(*ms);
            } else {
                ++failed;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["requests"] = static_cast<double>(samples.size());
        if (samples.empty()) {
            state.SkipWithError("every request failed");
            continue;
        }
        state.counters["median_ms"] = quantile(samples, 0.5);
    }
}

void BM_NewTLSSDK(benchmark::State& state) {
    Env::get();
    platform::URLRequest request(*platform::URL::URLWithString(accountURL()));
    request.setValueForHTTPHeaderField("close", "Connection");
    auto queue = platform::OperationQueue::create();
    measure(state, [&]() -> std::optional<double> {
        std::atomic<bool> done{false}, ok{false};
        const auto start = Clock::now();
        std::atomic<double> ms{0};
        platform::URLConnection::sendAsynchronousRequest(request, queue, [&](auto response, auto, auto error) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            ok = !error && response && response->statusCode() == 200;
            done = true;
        });
        platform::runMainLoopUntil([&] { return done.load(); }, 60s);
        queue->waitUntilAllOperationsAreFinished();
        if (!ok) return std::nullopt;
        return ms.load();
    });
}

void BM_NewTLSRawCurl(benchmark::State& state) {
    static RawClient raw;
    measure(state, [&] { return raw.newConnectionRequest(accountURL()); });
}

BENCHMARK(BM_NewTLSSDK)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewTLSRawCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
