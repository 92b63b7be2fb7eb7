#pragma once
// How the library hands results to its callers: on the main thread, with
// whatever a caller's callback raises stopped and logged there. Shared by
// the client, the developer profile and batches.
#include <string>

#include "platform/core/error.h"
#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinTypes.h"

namespace wagerin_internal {

// An error of the library's own domain with a localized description.
platform::Error libraryError(WagerinErrorCode code, const std::string& description);

// Runs the job now when on the main thread, else posts it there.
void onMainThread(platform::Job job);

// Runs a caller's callback; an exception it raises is logged ("<owner>:
// <what> raised ...", never with a value of the caller's) and goes no
// further, since callbacks run from the main loop or a queue's worker.
template <typename F>
void guarded(const char* owner, const char* what, F&& call) {
    try {
        call();
    } catch (const platform::Exception& e) {
        platform::log(std::string(owner) + ": " + what + " raised " + e.name());
    } catch (...) {
        platform::log(std::string(owner) + ": " + what + " raised an exception");
    }
}

// Reports a transfer that failed: the failure callback, when there is one,
// with (response, body text, error) on the main thread.
void failTransfer(const char* owner, const WagerinFailureHandler& onFailure,
                  std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> body,
                  platform::Error error);

// Reports a request that could not be built or sent, always posted to the
// main thread so that the caller's call has returned first.
void failLater(const char* owner, WagerinFailureHandler onFailure, platform::Error error);

}  // namespace wagerin_internal
