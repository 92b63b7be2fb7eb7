// The hops of one bet at 1 in flight, through the client library: building
// and handing over the request on the main thread, main thread -> the URL
// loader's thread, the reply -> the client's queue, the queue -> the
// callback on the main thread. Medians in microseconds; figure 2's bare GLib
// idle source is the platform's floor for one hop.
#include <mutex>

#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"

namespace {

using namespace bench;

// The client's queue, with the moment each of its jobs starts.
class TimedQueue final : public platform::OperationQueue {
public:
    void addOperation(platform::Job job) override {
        inner_->addOperation([this, job = std::move(job)] {
            started.store(Clock::now());
            if (job) job();
        });
    }
    bool isMainQueue() const override { return false; }
    void waitUntilAllOperationsAreFinished() override { inner_->waitUntilAllOperationsAreFinished(); }
    std::atomic<Clock::time_point> started{};

private:
    std::shared_ptr<platform::OperationQueue> inner_ = platform::OperationQueue::create();
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_HopsSDK(benchmark::State& state) {
    static std::shared_ptr<Wagerin> client = [] {
        auto c = Env::get().makeClient();
        sdkBets(*c, 24, 1);  // the connection is open before anything is timed
        return c;
    }();
    static const nlohmann::json body = nlohmann::json::parse(kBetBody);
    auto queue = std::make_shared<TimedQueue>();
    auto previousQueue = client->queue();
    client->setQueue(queue);
    std::mutex mutex;
    platform::URLTransferTimes last;
    platform::URLConnection::setTransferTimesObserver([&](const platform::URLTransferTimes& times) {
        std::lock_guard lock(mutex);
        last = times;
    });
    const std::size_t bets = count(2000, 10);
    for (auto _ : state) {
        std::vector<double> prepare, toLoader, toQueue, toMain, onLoader;
        std::size_t failed = 0;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < bets; ++i) {
            bool done = false;
            Clock::time_point answered;
            const auto called = Clock::now();
            client->betForGame(
                kGame, body,
                [&](std::optional<nlohmann::json> reply) {
                    answered = Clock::now();
                    if (!reply) ++failed;
                    done = true;
                },
                [&](auto, auto, const platform::Error&) {
                    answered = Clock::now();
                    ++failed;
                    done = true;
                });
            platform::runMainLoopUntil([&] { return done; }, 60s);
            platform::URLTransferTimes times;
            {
                std::lock_guard lock(mutex);
                times = last;
            }
            const Clock::time_point onQueue = queue->started.load();
            prepare.push_back(us(times.handedOver - called));
            toLoader.push_back(us(times.takenIn - times.handedOver));
            toQueue.push_back(us(onQueue - times.finished));
            onLoader.push_back(us(times.finished - times.takenIn));
            toMain.push_back(us(answered - onQueue));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["prepare_us"] = quantile(prepare, 0.5);
        state.counters["to_loader_us"] = quantile(toLoader, 0.5);
        state.counters["to_queue_us"] = quantile(toQueue, 0.5);
        state.counters["to_main_us"] = quantile(toMain, 0.5);
        state.counters["on_loader_us"] = quantile(onLoader, 0.5);  // the transfer itself
    }
    platform::URLConnection::setTransferTimesObserver(nullptr);
    client->setQueue(previousQueue);
    queue->waitUntilAllOperationsAreFinished();
}

BENCHMARK(BM_HopsSDK)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
