// Batch against singles: the wall time of one batch of 100 bets (built,
// sent in one POST, its reply decoded, the callback on the main thread)
// against 100 single bets with 64 in flight.
#include "bench/support.h"
#include "platform/core/main_loop.h"
#include "wagerin/WagerinBatchRequest.h"

namespace {

using namespace bench;

constexpr std::size_t kBets = 100;

std::shared_ptr<Wagerin> client() {
    static std::shared_ptr<Wagerin> instance = [] {
        auto c = Env::get().makeClient();
        sdkBets(*c, 24, 12);  // connections open before anything is timed
        return c;
    }();
    return instance;
}

// One batch of kBets bets; true when every entry came back as a bet.
bool runBatch(const std::shared_ptr<Wagerin>& wagerin) {
    static const nlohmann::json body = nlohmann::json::parse(kBetBody);
    auto batch = WagerinBatchRequest::initWithWagerin(wagerin);
    for (std::size_t i = 0; i < kBets; ++i)
        batch->betForGame(kGame, std::make_shared<nlohmann::json>(body), "bet" + std::to_string(i));
    bool done = false, ok = false;
    batch->runBatchOnComplete(
        [&](std::optional<nlohmann::json> reply) {
            done = true;
            if (!reply || !reply->contains("responses")) return;
            const auto& responses = (*reply)["responses"];
            ok = responses.size() == kBets;
            for (const auto& r : responses) ok = ok && r.value("code", 0) == 200;
        },
        [&](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>, const platform::Error&) {
            done = true;
        });
    platform::runMainLoopUntil([&] { return done; }, 60s);
    return ok;
}

void BM_Batch100(benchmark::State& state) {
    auto wagerin = client();
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = runBatch(wagerin);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok) state.SkipWithError("the batch failed");
    }
}

void BM_Singles100(benchmark::State& state) {
    auto wagerin = client();
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::size_t failed = sdkBets(*wagerin, kBets, 64);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["failed"] += static_cast<double>(failed);
        if (failed == kBets) state.SkipWithError("every bet failed");
    }
}

BENCHMARK(BM_Batch100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Singles100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
