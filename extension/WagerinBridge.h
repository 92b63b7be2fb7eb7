#pragma once
// State and routines that the extension's 18 functions share: the client
// instance, the batch registry, reading script arguments, and turning
// results into status events.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"
#include "runtime/extension_api.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinBatchRequest.h"
#include "wagerin/WagerinTypes.h"

namespace wagerin_extension {

// The two globals live as long as the process: they are never destroyed, so
// no client is torn down at exit after the platform beneath it.

// The one client: null until the first "authorize", replaced by each. Read
// and written only by the functions, on the script (main) thread.
extern std::shared_ptr<Wagerin>& wagerin;

// Batch id -> batch, created once by the first "createBatchRequest".
using BatchRegistry = std::map<std::string, std::shared_ptr<WagerinBatchRequest>>;
extern std::unique_ptr<BatchRegistry>& batchRequests;
BatchRegistry& createBatchRegistryOnce();
// The batch under `batchID`, or null (no registry yet, no such id).
std::shared_ptr<WagerinBatchRequest> findBatch(const std::optional<std::string>& batchID);

// Argument `index` as text: absent when the index is not below the count or
// the runtime cannot read the value as a String.
std::optional<std::string> argument(uint32_t argc, RtValue argv[], uint32_t index);

// The NUL-terminated UTF-8 bytes of a text, valid while the text lives;
// null for an absent text.
const uint8_t* getUTF8String(const std::string& text);
const uint8_t* getUTF8String(const std::optional<std::string>& text);

// A script String of the text; null when the runtime cannot make one.
RtValue newString(const std::string& text);

// The dictionary, with "nonce" set to the nonce when one is given.
nlohmann::json betDataWithNonce(nlohmann::json dictionary, const std::optional<std::string>& nonce);

// {"code", "domain", "user_info"} of an error; user info that is not an
// object becomes {}.
nlohmann::json errorPayload(const platform::Error& error);

// An error of the client library's own domain with a description.
platform::Error libraryError(long code, const std::string& description);

// How one call reports back: its context, its success and failure codes, and
// what its levels carry besides the result (a bet's nonce, a batch's id).
// Every path ends in exactly one event per report.
class Reporter {
public:
    Reporter(RtContext ctx, std::string successCode, std::string failureCode,
             std::optional<std::string> nonce = std::nullopt, std::optional<std::string> batchID = std::nullopt);

    // Queues the success event with the result object; a level that cannot
    // be encoded turns into the failure event.
    void succeeded(nlohmann::json result) const;
    // Queues the failure event with the error payload.
    void failed(const platform::Error& error) const;
    // The failure event for an exception raised while the call was made.
    void raised(const std::exception& exception) const;

    // Callbacks for the client: a reply that is not a JSON object is a failure.
    WagerinCompletionHandler onComplete() const;
    WagerinFailureHandler onFailure() const;

private:
    nlohmann::json decorate(nlohmann::json level) const;

    RtContext ctx_;
    std::string successCode_;
    std::string failureCode_;
    std::optional<std::string> nonce_;
    std::optional<std::string> batchID_;
};

// Queues a status event; refused events (a disposed context) are dropped.
void dispatchStatusEvent(RtContext ctx, const std::string& code, const std::string& level);

// Runs a function's body; an exception that escapes it is logged (by its
// text, which never holds a token) and the function returns null, so none
// reaches the runtime.
void logFailure(const char* function, const char* what) noexcept;
template <typename Body>
RtValue guarded(const char* function, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        logFailure(function, e.what());
    } catch (...) {
        logFailure(function, "unknown exception");
    }
    return nullptr;
}

// The registered functions.
RtValue init(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue authorize(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue handleOpenURL(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue bet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue creditBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue unbackedBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue unbackedCreditBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue userWallet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue userAccount(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue createBatchRequest(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue batchBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue batchCreditBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue batchUnbackedBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue batchUnbackedCreditBet(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue runBatch(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue logout(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue storeAccessToken(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);
RtValue getStoredAccessToken(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);

}  // namespace wagerin_extension
