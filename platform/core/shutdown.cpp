// The shutdown registry: stops by stage, run once, from exit() at the latest.
#include "platform/core/shutdown.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::function<void()>> stops[2];  // by stage
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: exit() runs the shutdown after static teardown began
    return *r;
}

std::atomic<bool> gShuttingDown{false};

extern "C" void shutdownAtExit() { shutdownPlatformThreads(); }

}  // namespace

void runAtShutdown(ShutdownStage stage, std::function<void()> stop) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.stops[static_cast<int>(stage)].push_back(std::move(stop));
    }
    // Handlers registered with atexit run newest first, interleaved with the
    // destructors of statics: registering again here puts the shutdown ahead
    // of everything set up before this call (OpenSSL's cleanup, for one).
    std::atexit(shutdownAtExit);
}

void shutdownPlatformThreads() {
    if (gShuttingDown.exchange(true)) return;
    Registry& r = registry();
    for (auto& stage : r.stops) {
        std::vector<std::function<void()>> stops;
        {
            std::lock_guard lock(r.mutex);
            stops = stage;
        }
        for (auto& stop : stops) stop();
    }
}

bool isShuttingDown() { return gShuttingDown.load(); }

}  // namespace platform
