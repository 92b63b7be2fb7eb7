#include "wagerin/WagerinDelivery.h"

namespace wagerin_internal {

platform::Error libraryError(WagerinErrorCode code, const std::string& description) {
    return platform::Error(WagerinErrorDomain, code, {{platform::kLocalizedDescriptionKey, description}});
}

void onMainThread(platform::Job job) {
    if (platform::isMainThread()) {
        job();
    } else {
        platform::postToMain(std::move(job));
    }
}

void failLater(const char* owner, WagerinFailureHandler onFailure, platform::Error error) {
    if (!onFailure) return;
    platform::postToMain([owner, onFailure = std::move(onFailure), error = std::move(error)] {
        guarded(owner, "failure callback", [&] { onFailure(nullptr, std::nullopt, error); });
    });
}

}  // namespace wagerin_internal
