// Status-event dispatch: events per second from the extension's bridge
// callback (reply object -> JSON text -> RtDispatchStatusEvent -> delivery
// on the main loop to a script listener run by the script host), against
// the same texts, prepared beforehand, queued with RtDispatchStatusEvent.
#include "bench/support.h"
#include "extension/WagerinBridge.h"
#include "extension/WagerinExtension.h"
#include "platform/core/main_loop.h"
#include "runtime/runtime.h"
#include "wagerin/WagerinJSON.h"

namespace {

using namespace bench;

// The extension bound as an app binds it, with its context initializer
// wrapped to learn the context that the script creates.
RtContextInitializer gContextInitializer = nullptr;
RtContext gContext = nullptr;

void benchContextInitializer(void* extensionData, const uint8_t* contextType, RtContext ctx, uint32_t* count,
                             const RtNamedFunction** functions) {
    gContext = ctx;
    gContextInitializer(extensionData, contextType, ctx, count, functions);
}

void benchExtensionInitializer(void** extensionData, RtContextInitializer* contextInitializer,
                               RtContextFinalizer* contextFinalizer) {
    WagerinExtensionInitializer(extensionData, contextInitializer, contextFinalizer);
    gContextInitializer = *contextInitializer;
    *contextInitializer = &benchContextInitializer;
}

const RtNameTableEntry kNameTable[] = {
    {"WagerinExtensionInitializer", reinterpret_cast<void (*)()>(&benchExtensionInitializer)},
    {"WagerinExtensionFinalizer", reinterpret_cast<void (*)()>(&WagerinExtensionFinalizer)},
    {nullptr, nullptr},
};

rt::Runtime& runtime() {
    static rt::Runtime* instance = [] {
        rt::ExtensionDescriptor d;
        d.id = "com.wagerin.sdk";
        d.initializer = "WagerinExtensionInitializer";
        d.finalizer = "WagerinExtensionFinalizer";
        auto* r = new rt::Runtime(kNameTable);
        r->loadExtension(d);
        return r;
    }();
    return *instance;
}

// The app: one context, one listener that counts the events and ends the
// app at the last one.
constexpr const char* kScript = R"JS(
var context = ExtensionContext.createExtensionContext("com.wagerin.sdk", "bench");
var expected = Number(NativeApplication.nativeApplication.settings.events);
var seen = 0, bytes = 0;
context.addEventListener(StatusEvent.STATUS, function (event) {
    bytes += event.code.length + event.level.length;
    if (++seen === expected) NativeApplication.nativeApplication.exit(0);
});
)JS";

constexpr const char* kSuccessCode = "com.wagerin.bet.created";
const std::string kNonce = "nonce-7f3";

// A bet reply as the service sends it.
nlohmann::json betReply() {
    return {{"id", "bet-1042"},
            {"kind", "bet"},
            {"user_id", "player-1"},
            {"game", kGame},
            {"credit_game", nullptr},
            {"method", "POST"},
            {"path", "/1.0/games/g1/bet"},
            {"query", "access_token=" + kToken},
            {"content_type", "application/json"},
            {"data", nlohmann::json::parse(kBetBody)}};
}

// `prepare(events)` makes, untimed, what then queues the events for a context.
using Dispatch = std::function<void(RtContext)>;
void measure(benchmark::State& state, const std::function<Dispatch(std::size_t)>& prepare) {
    const std::size_t events = count(20000, 10);
    rt::AppDescriptor app;
    app.id = "com.wagerin.bench";
    app.content = "bench.js";
    app.extensionIDs = {"com.wagerin.sdk"};
    app.settings["events"] = std::to_string(events);
    for (auto _ : state) {
        gContext = nullptr;
        const Dispatch dispatch = prepare(events);
        rt::ScriptHost host(runtime(), kScript, "bench.js", app);
        Clock::time_point start;
        // Queues the events once the script has made its context (the host
        // may turn the loop before it runs the script). A posted retry that
        // outlives this iteration does nothing.
        auto current = std::make_shared<bool>(true);
        std::function<void()> begin;
        begin = [&, current] {
            if (!*current) return;
            if (!gContext) {
                if (!host.hasExited()) platform::postToMain(begin);
                return;
            }
            start = Clock::now();
            dispatch(gContext);
        };
        platform::postToMain(begin);
        const auto exitCode = host.run(smoke() ? 30s : 120s);
        *current = false;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!gContext || exitCode != 0) {
            state.SkipWithError("the script did not receive every event");
            continue;
        }
        state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    }
}

// The bridge: each reply goes through the callback the bet function hands
// the client, on the main thread, as a reply would.
void BM_EventsBridge(benchmark::State& state) {
    measure(state, [](std::size_t events) -> Dispatch {
        // The decoded replies, made untimed.
        auto replies = std::make_shared<std::vector<std::optional<nlohmann::json>>>(events, betReply());
        return [replies](RtContext ctx) {
            const wagerin_extension::Reporter reporter(ctx, kSuccessCode, "com.wagerin.bet.errored", kNonce);
            const WagerinCompletionHandler onComplete = reporter.onComplete();
            for (auto& reply : *replies) onComplete(std::move(reply));
        };
    });
}

// The baseline: the same level texts, prepared, queued directly.
void BM_EventsDirect(benchmark::State& state) {
    measure(state, [](std::size_t events) -> Dispatch {
        nlohmann::json level = betReply();
        level["nonce"] = kNonce;
        auto levels = std::make_shared<std::vector<std::string>>(events, JSONData(level).value_or("{}"));
        return [levels](RtContext ctx) {
            for (const auto& text : *levels)
                RtDispatchStatusEvent(ctx, reinterpret_cast<const uint8_t*>(kSuccessCode),
                                      reinterpret_cast<const uint8_t*>(text.c_str()));
        };
    });
}

BENCHMARK(BM_EventsBridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::benchMain(argc, argv); }
