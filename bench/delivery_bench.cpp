// Main-thread delivery: the latency from a reply handler on a worker queue
// to its callback running on the main loop, posted as the client library
// posts its callbacks (postToMain), against a bare GLib idle source on the
// same main context. Idle (one reply at a time) and while 512 replies
// arrive at once.
#include <glib.h>

#include <atomic>

#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"
#include "wagerin/WagerinJSON.h"

namespace {

using namespace bench;

enum class Hop { PostToMain, GLibIdle };

struct Sample {
    std::vector<double>* latencies;
    Clock::time_point posted;
    std::optional<std::string> body;
    std::size_t* done;
};

// What the client's main-thread job does with a reply: decode it.
void onMain(Sample& sample) {
    sample.latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sample.posted).count());
    try {
        (void)objectFromJSONString(sample.body);
    } catch (const std::exception&) {
    }
    ++*sample.done;
}

void hop(Hop how, Sample sample) {
    if (how == Hop::PostToMain) {
        platform::postToMain([sample = std::move(sample)]() mutable { onMain(sample); });
        return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            onMain(*static_cast<Sample*>(data));
            return G_SOURCE_REMOVE;
        },
        new Sample(std::move(sample)), [](gpointer data) { delete static_cast<Sample*>(data); });
}

// Sends `burst` bet requests at once, `rounds` times; each reply's handler
// runs on a worker queue and hops to the main thread.
void measure(benchmark::State& state, Hop how) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    const std::size_t rounds = burst == 1 ? count(400, 4) : count(8, 1);
    auto queue = platform::OperationQueue::create();
    platform::URLRequest request(*platform::URL::URLWithString(Env::get().betURL()));
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.setHTTPBody(std::string(kBetBody));

    for (auto _ : state) {
        std::vector<double> latencies;
        latencies.reserve(rounds * burst);
        std::size_t done = 0;
        std::atomic<std::size_t> failed{0};  // counted on the queue's workers
        const auto start = Clock::now();
        for (std::size_t round = 0; round < rounds; ++round) {
            const std::size_t target = done + burst;
            for (std::size_t i = 0; i < burst; ++i) {
                platform::URLConnection::sendAsynchronousRequest(
                    request, queue,
                    [&, how](std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> data,
                             std::optional<platform::Error> error) {
                        if (error || !response || response->statusCode() != 200) ++failed;
                        hop(how, Sample{&latencies, Clock::now(), std::move(data), &done});
                    });
            }
            platform::runMainLoopUntil([&] { return done >= target; }, 60s);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        queue->waitUntilAllOperationsAreFinished();
        state.counters["failed"] = static_cast<double>(failed.load() + (rounds * burst - done));
        if (latencies.empty()) {
            state.SkipWithError("no reply arrived");
            continue;
        }
        state.counters["median_us"] = quantile(latencies, 0.5);
        state.counters["p99_us"] = quantile(latencies, 0.99);
        state.counters["max_us"] = quantile(latencies, 1.0);
    }
}

void BM_DeliveryPostToMain(benchmark::State& state) { measure(state, Hop::PostToMain); }
void BM_DeliveryGLibIdle(benchmark::State& state) { measure(state, Hop::GLibIdle); }

BENCHMARK(BM_DeliveryPostToMain)->ArgName("burst")->Arg(1)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveryGLibIdle)->ArgName("burst")->Arg(1)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
