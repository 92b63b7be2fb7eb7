// Binding, the function table, and the routines every function shares.
#include "extension/WagerinExtension.h"

#include <mutex>
#include <utility>

#include "extension/WagerinBridge.h"
#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "wagerin/WagerinJSON.h"
#include "wagerin/WagerinSettings.h"

namespace wagerin_extension {

// Gives the extension's native functions their shared plumbing and hands the runtime its function
// table. The runtime calls the extension initializer, which supplies the context initializer,
// which in turn supplies the table. Functions read inputs through the argument helper and report
// asynchronous outcomes through a Reporter, whose completion and failure handlers turn a service
// reply or error into a status event carrying JSON text. The client and the batch registry are
// process-wide, not tied to a context.
std::shared_ptr<Wagerin>& wagerin = *new std::shared_ptr<Wagerin>();
// Both globals are references to heap objects that are never deleted, so no destructor runs on
// them at process exit and code still running then finds them intact.
std::unique_ptr<BatchRegistry>& batchRequests = *new std::unique_ptr<BatchRegistry>();

// If the allocation throws, call_once leaves the flag unset and the next call tries again. Later
// calls return the same registry.
BatchRegistry& createBatchRegistryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { batchRequests = std::make_unique<BatchRegistry>(); });
    return *batchRequests;
}

// Null covers three cases alike: no registry created yet, no ID given, and an ID that is not
// registered.
std::shared_ptr<WagerinBatchRequest> findBatch(const std::optional<std::string>& batchID) {
    if (!batchRequests || !batchID) return nullptr;
    auto found = batchRequests->find(*batchID);
    return found == batchRequests->end() ? nullptr : found->second;
}

// Each failure becomes an absent value: an index past argc, a null argv, a status other than RT_OK
// or null bytes. Callers therefore cannot tell an omitted argument from one the runtime would not
// read as text.
std::optional<std::string> argument(uint32_t argc, RtValue argv[], uint32_t index) {
    if (index >= argc || !argv) return std::nullopt;
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    if (RtValueGetUTF8(argv[index], &length, &bytes) != RT_OK || !bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes));
}

// The pointer borrows the string's buffer, so it is valid only while that string lives unchanged;
// don't pass a temporary and keep the result.
const uint8_t* getUTF8String(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.c_str()); }

const uint8_t* getUTF8String(const std::optional<std::string>& text) {
    return text ? getUTF8String(*text) : nullptr;
}

// The length passed is a count of bytes, not characters. A refused creation yields null, which the
// script side receives like any function without a result.
RtValue newString(const std::string& text) {
    RtValue value = nullptr;
    if (RtValueNewUTF8(static_cast<uint32_t>(text.size()), getUTF8String(text), &value) != RT_OK) return nullptr;
    return value;
}

// An existing "nonce" key is overwritten. The dictionary must be an object or null, since
// nlohmann's operator[] with a key throws on other kinds.
nlohmann::json betDataWithNonce(nlohmann::json dictionary, const std::optional<std::string>& nonce) {
    if (nonce) dictionary["nonce"] = *nonce;
    return dictionary;
}

// User info of any other kind is replaced by an empty object, so listeners can read "user_info" as
// an object every time.
nlohmann::json errorPayload(const platform::Error& error) {
    return {{"code", error.code},
            {"domain", error.domain},
            {"user_info", error.userInfo.is_object() ? error.userInfo : nlohmann::json::object()}};
}

platform::Error libraryError(long code, const std::string& description) {
    return platform::Error(WagerinErrorDomain, code, {{platform::kLocalizedDescriptionKey, description}});
}

void dispatchStatusEvent(RtContext ctx, const std::string& code, const std::string& level) {
    // A refused event (the context was disposed) is dropped without notice.
    (void)RtDispatchStatusEvent(ctx, getUTF8String(code), getUTF8String(level));
}

namespace {

// The JSON text of a level, or absent when it cannot be encoded.
std::optional<std::string> encode(const nlohmann::json& level) {
    try {
        return JSONData(level);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Reporter::Reporter(RtContext ctx, std::string successCode, std::string failureCode, std::optional<std::string> nonce,
                   std::optional<std::string> batchID)
    : ctx_(ctx),
      successCode_(std::move(successCode)),
      failureCode_(std::move(failureCode)),
      nonce_(std::move(nonce)),
      batchID_(std::move(batchID)) {}

// With batch "b1" and nonce "n1", {"id":7} becomes {"batch_id":"b1","id":7,"nonce":"n1"}, which
// lets the listener match the event to its request. Same-named keys in the reply are replaced.
nlohmann::json Reporter::decorate(nlohmann::json level) const {
    if (batchID_) level["batch_id"] = *batchID_;
    return betDataWithNonce(std::move(level), nonce_);
}

// A reply that cannot be encoded goes out under the failure code instead, so the request still
// ends in one event.
void Reporter::succeeded(nlohmann::json result) const {
    if (auto text = encode(decorate(std::move(result)))) {
        dispatchStatusEvent(ctx_, successCode_, *text);
        return;
    }
    failed(libraryError(WagerinErrorInvalidReply, "The service's reply cannot be encoded as JSON text"));
}

void Reporter::failed(const platform::Error& error) const {
    if (auto text = encode(decorate(errorPayload(error)))) {
        dispatchStatusEvent(ctx_, failureCode_, *text);
        return;
    }
    // The error itself cannot be encoded (text that is not UTF-8 in its user
    // info): report that instead, with any stray bytes replaced.
    const auto fallback =
        decorate(errorPayload(libraryError(WagerinErrorInvalidReply, "The error cannot be encoded as JSON text")));
    // The batch ID and nonce are added to the fallback too and may themselves hold the bad bytes.
    // The replace handler keeps dump from throwing on them, where calling failed again could
    // recurse without end.
    dispatchStatusEvent(ctx_, failureCode_, fallback.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Searching with rfind from position 0 is a prefix test: an exception named "User is not
// authorized" plus any suffix maps to WagerinErrorNotAuthorized. Other names, and exceptions that
// are not platform::Exception, map to WagerinErrorInvalidRequest.
void Reporter::raised(const std::exception& exception) const {
    const auto* named = dynamic_cast<const platform::Exception*>(&exception);
    const bool notAuthorized = named && named->name().rfind("User is not authorized", 0) == 0;
    failed(libraryError(notAuthorized ? WagerinErrorNotAuthorized : WagerinErrorInvalidRequest, exception.what()));
}

WagerinCompletionHandler Reporter::onComplete() const {
    // The handler captures a copy of the reporter, so it can run after the function that built
    // this one has returned.
    return [reporter = *this](std::optional<nlohmann::json> reply) {
        // Arrays and scalars are refused here because decorate adds members by key, which needs an
        // object.
        if (!reply || !reply->is_object()) {
            reporter.failed(libraryError(WagerinErrorInvalidReply, "The service's reply is not a JSON object"));
            return;
        }
        reporter.succeeded(std::move(*reply));
    };
}

WagerinFailureHandler Reporter::onFailure() const {
    return [reporter = *this](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>,
                              const platform::Error& error) { reporter.failed(error); };
}

RtValue init(RtContext, void*, uint32_t, RtValue[]) { return nullptr; }

namespace {

// The same table serves every context; the runtime only reads it.
#define WAGERIN_FUNCTION(name) {reinterpret_cast<const uint8_t*>(#name), nullptr, &name}
// The macro makes the script-visible name and the C++ function name the same, so renaming a
// function also changes what scripts must call.
const RtNamedFunction kFunctions[] = {
    WAGERIN_FUNCTION(init),
    WAGERIN_FUNCTION(authorize),
    WAGERIN_FUNCTION(bet),
    WAGERIN_FUNCTION(creditBet),
    WAGERIN_FUNCTION(unbackedBet),
    WAGERIN_FUNCTION(unbackedCreditBet),
    WAGERIN_FUNCTION(userWallet),
    WAGERIN_FUNCTION(userAccount),
    WAGERIN_FUNCTION(createBatchRequest),
    WAGERIN_FUNCTION(batchBet),
    WAGERIN_FUNCTION(batchCreditBet),
    WAGERIN_FUNCTION(batchUnbackedBet),
    WAGERIN_FUNCTION(batchUnbackedCreditBet),
    WAGERIN_FUNCTION(runBatch),
    WAGERIN_FUNCTION(handleOpenURL),
    WAGERIN_FUNCTION(logout),
    WAGERIN_FUNCTION(storeAccessToken),
    WAGERIN_FUNCTION(getStoredAccessToken),
};
#undef WAGERIN_FUNCTION
// Ties the table to the literal count in WagerinContextInitializer. Change both together: too
// large a count would send the runtime past the end of the table.
static_assert(sizeof(kFunctions) / sizeof(kFunctions[0]) == 18);

}  // namespace
}  // namespace wagerin_extension

extern "C" {

void WagerinExtensionInitializer(void** extensionDataToSet, RtContextInitializer* contextInitializerToSet,
                                 RtContextFinalizer* contextFinalizerToSet) {
    // No per-extension data is used; shared state lives in the globals above.
    if (extensionDataToSet) *extensionDataToSet = nullptr;
    if (contextInitializerToSet) *contextInitializerToSet = &WagerinContextInitializer;
    if (contextFinalizerToSet) *contextFinalizerToSet = &WagerinContextFinalizer;
}

void WagerinExtensionFinalizer(void*) {}

void WagerinContextInitializer(void*, const uint8_t*, RtContext, uint32_t* functionCountToSet,
                               const RtNamedFunction** functionsToSet) {
    if (functionCountToSet) *functionCountToSet = 18;
    if (functionsToSet) *functionsToSet = wagerin_extension::kFunctions;
}

// Nothing is released with a context, so the client and batch registry stay available to a later
// one.
void WagerinContextFinalizer(RtContext) {}

}  // extern "C"

namespace wagerin_extension {

// Building the message can itself throw, and an exception leaving a noexcept function ends the
// process, so a failed log is dropped.
void logFailure(const char* function, const char* what) noexcept {
    try {
        platform::log(std::string("ANE: ") + function + " failed: " + what);
    } catch (...) {
    }
}

}  // namespace wagerin_extension
