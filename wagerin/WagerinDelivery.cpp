/*
 * Brings errors to the failure callback a caller supplied, on the main thread and behind the
 * exception guard. A transfer failure may be delivered within the call itself, while a request
 * that could not be built is posted for later.
 */
#include "wagerin/WagerinDelivery.h"

namespace wagerin_internal {

platform::Error libraryError(WagerinErrorCode code, const std::string& description) {
    return platform::Error(WagerinErrorDomain, code, {{platform::kLocalizedDescriptionKey, description}});
}

void onMainThread(platform::Job job) {
    // On the main thread the job finishes before this returns.
    if (platform::isMainThread()) {
        job();
    } else {
        platform::postToMain(std::move(job));
    }
}

void failTransfer(const char* owner, const WagerinFailureHandler& onFailure,
                  std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> body,
                  platform::Error error) {
    if (!onFailure) return;
    // Captured by value, since a posted job outlives this call's arguments.
    onMainThread([owner, onFailure, response = std::move(response), body = std::move(body),
                  error = std::move(error)] {
        guarded(owner, "failure callback", [&] { onFailure(response, body, error); });
    });
}

void failLater(const char* owner, WagerinFailureHandler onFailure, platform::Error error) {
    if (!onFailure) return;
    // No reply exists yet, so response and body are absent.
    platform::postToMain([owner, onFailure = std::move(onFailure), error = std::move(error)] {
        guarded(owner, "failure callback", [&] { onFailure(nullptr, std::nullopt, error); });
    });
}

}  // namespace wagerin_internal
