// The developer profile: reading, verification, the profile alert, the
// hosts it gives the client, and removal.
#include "wagerin/WagerinDelivery.h"
#include "wagerin/WagerinProfile.h"

#include <cctype>
#include <exception>

#include "platform/core/error.h"
#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"
#include "wagerin/WagerinEncoding.h"
#include "wagerin/WagerinJSON.h"
#include "wagerin/WagerinSettings.h"

namespace {

using wagerin_internal::failLater;
using wagerin_internal::failTransfer;
using wagerin_internal::guarded;
using wagerin_internal::libraryError;
using wagerin_internal::onMainThread;

// A string literal, so the pointer stays valid in jobs that run later.
constexpr const char* kOwner = "WagerinProfile";  // names the callbacks' owner in log lines

constexpr const char* kAlertTitle = "Wagerin Profile";
constexpr const char* kAlertMessage =
    "You are using a wagerin profile. If you do not know what this means then you are likely seeing this by "
    "mistake. Please remove the profile by tapping the remove button.";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Takes one snapshot of the five pasteboards; later changes to them are not seen by this object. A
// missing pasteboard leaves its field absent. The object must be owned by a shared_ptr because
// verify calls shared_from_this.
std::shared_ptr<WagerinProfile> WagerinProfile::init() {
    auto profile = std::make_shared<WagerinProfile>();
    profile->signature_ = profile->stringFromSharedDataWithKey(WagerinPasteBoardSignatureName);
    profile->clientID_ = profile->stringFromSharedDataWithKey(WagerinPasteBoardClientIDName);
    profile->apiHost_ = profile->stringFromSharedDataWithKey(WagerinPasteBoardAPIHostName);
    profile->authHost_ = profile->stringFromSharedDataWithKey(WagerinPasteBoardAuthHostName);
    profile->expiry_ = profile->stringFromSharedDataWithKey(WagerinPasteBoardExpiryName);
    return profile;
}

// The caller holds mutex_. Expiry is not required: a profile without it still counts and is sent
// for verification with an empty expiry value.
bool WagerinProfile::hasProfileLocked() const {
    return nonEmpty(signature_) && nonEmpty(clientID_) && nonEmpty(apiHost_) && nonEmpty(authHost_);
}

bool WagerinProfile::hasProfile() const {
    std::lock_guard lock(mutex_);
    return hasProfileLocked();
}

bool WagerinProfile::loadedVerification() const {
    std::lock_guard lock(mutex_);
    return loadedVerification_;
}

bool WagerinProfile::verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

// ---------------------------------------------------------------------------
// Verification

void WagerinProfile::verify(std::function<void()> completion) {
    if (!hasProfile()) {
        if (completion) completion();
        return;
    }
    std::string hosts;
    {
        std::lock_guard lock(mutex_);
        hosts = "Using Profile API Host:" + *apiHost_ + " Auth Host:" + *authHost_;
    }
    platform::log(hosts);

    // Both endings keep the profile and the completion alive until they run.
    auto self = shared_from_this();
    auto finish = [completion = std::move(completion)] {
        if (completion) guarded(kOwner, "verification completion", completion);
    };
    auto onFailure = [self, finish](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>,
                                    const platform::Error& error) {
        self->verificationFailed(error);
        finish();
    };

    const std::optional<platform::URL> url = verifyProfileURL();
    if (!url) {
        // Still answered on the main thread, after verify has returned.
        platform::postToMain([onFailure] {
            onFailure(nullptr, std::nullopt,
                      libraryError(WagerinErrorInvalidRequest, "The profile verification URL is not valid"));
        });
        return;
    }
    platform::URLRequest request(*url);
    request.setHTTPMethod("GET");
    fireGenericAsynchronousRequest(
        request,
        [self, finish](std::optional<nlohmann::json> reply) {
            self->verificationLoaded(reply);
            finish();
        },
        onFailure);
}

void WagerinProfile::verificationLoaded(const std::optional<nlohmann::json>& reply) {
    // An absent reply (a body that is not UTF-8) shows as the platform
    // prints an absent object.
    platform::log("Profile Verification Loaded: " +
                  (reply ? reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "(null)"));
    const nlohmann::json* member = nullptr;
    if (reply && reply->is_object()) {
        const auto found = reply->find("verified");
        if (found != reply->end()) member = &*found;
    }
    {
        std::lock_guard lock(mutex_);
        verified_ = WagerinTruthValue(member);
        loadedVerification_ = true;
    }
    // Shown whatever the answer; the completion does not wait for the user.
    auto alert = platform::ui::AlertView::create(kAlertTitle, kAlertMessage, weak_from_this(), "Continue", {"Remove"});
    alert->show();
}

// A failed check still counts as loaded: the hosts then fall back to the default URLs instead of
// raising.
void WagerinProfile::verificationFailed(const platform::Error& error) {
    platform::log("Verifcation Failed:" + error.description());
    std::lock_guard lock(mutex_);
    verified_ = false;
    loadedVerification_ = true;
}

// Reads a loosely typed JSON answer as a yes or no. Numbers are true unless zero; null, arrays and
// objects are false. For text, leading spaces, one sign and zeros are skipped and the next
// character decides: " -007" stops at 7 and is true, "yes" is true, "000" and "no" are false.
bool WagerinTruthValue(const nlohmann::json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Tested before the signed case because is_number_integer also holds for unsigned values.
    if (value->is_number_unsigned()) return value->get<unsigned long long>() != 0;
    if (value->is_number_integer()) return value->get<long long>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (!value->is_string()) return false;
    const std::string& text = value->get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // Nothing is left after the skipping, as with an empty text, "+" or "0".
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// ---------------------------------------------------------------------------
// Hosts

std::optional<platform::URL> WagerinProfile::profileURL(const std::string& defaultURL, const std::string& prefix,
                                                        const std::optional<std::string>& host,
                                                        const std::string& suffix) const {
    // The caller holds mutex_, hence the Locked variant. The order matters: without a profile the
    // default is given even if no verification ever ran, and only an existing profile must wait
    // for its answer.
    if (!hasProfileLocked()) return platform::URL::URLWithString(defaultURL);
    if (!loadedVerification_) {
        throw platform::Exception("Verification not loaded",
                                  "Trying to access Auth URL before verification has been loaded");
    }
    if (!verified_) return platform::URL::URLWithString(defaultURL);
    // Dereferencing host relies on the check above, which found both hosts present and not empty.
    return platform::URL::URLWithString(prefix + *host + suffix);
}

std::optional<platform::URL> WagerinProfile::apiURL() const {
    std::lock_guard lock(mutex_);
    return profileURL(WagerinAPIURL, "http://", apiHost_, "");
}

std::optional<platform::URL> WagerinProfile::authURL() const {
    std::lock_guard lock(mutex_);
    // The suffix is added to the profile's host only; the default WagerinAuthorizeURL is used
    // unchanged.
    return profileURL(WagerinAuthorizeURL, "http://", authHost_, "/authorize");
}

// ---------------------------------------------------------------------------
// Removal

void WagerinProfile::removeProfile() {
    {
        // Clearing the fields is enough to bring back the default URLs, since hasProfileLocked is
        // checked before the verification flags, which are left alone here.
        std::lock_guard lock(mutex_);
        apiHost_.reset();
        authHost_.reset();
        signature_.reset();
        expiry_.reset();
        clientID_.reset();
    }
    // The pasteboards hold their own copies, apart from the fields cleared above, so they are
    // overwritten as well. The list must match the names that init reads.
    for (const std::string* name : {&WagerinPasteBoardSignatureName, &WagerinPasteBoardClientIDName,
                                    &WagerinPasteBoardAPIHostName, &WagerinPasteBoardAuthHostName,
                                    &WagerinPasteBoardExpiryName}) {
        if (auto pasteboard = sharedDataWithKey(*name)) pasteboard->setString("");
    }
}

void WagerinProfile::alertViewClickedButtonAtIndex(platform::ui::AlertView&, long buttonIndex) {
    // Index 0 is the "Continue" button and leaves the profile in place.
    if (buttonIndex != 0) removeProfile();
}

// ---------------------------------------------------------------------------
// URLs and pasteboards

std::optional<platform::URL> WagerinProfile::verifyProfileURL() const {
    Query query;
    {
        // All five values are copied under one lock, so a concurrent removal cannot leave a
        // half-cleared query; encoding then works on the copy.
        std::lock_guard lock(mutex_);
        query = {{"signature", signature_}, {"expiry", expiry_},        {"api_url", apiHost_},
                 {"auth_url", authHost_},   {"client_id", clientID_}};
    }
    return urlForDomain("http://" + WagerinVerifyURL + "/profiles/verification/", query);
}

std::optional<platform::URL> WagerinProfile::urlForDomain(const std::string& base, const Query& query) const {
    std::string text = base + "?";
    bool first = true;
    for (const auto& [key, value] : query) {
        const auto encodedKey = urlEncode(key);
        // An absent value is still sent, as "expiry=", whereas a value that cannot be encoded
        // abandons the whole URL rather than dropping one parameter.
        const auto encodedValue = value ? urlEncode(value) : std::optional<std::string>("");
        if (!encodedKey || !encodedValue) return std::nullopt;
        // The separator goes before each pair but the first, giving "a=1&b=2" with no trailing
        // "&".
        if (!first) text += '&';
        first = false;
        text += *encodedKey + "=" + *encodedValue;
    }
    return platform::URL::URLWithString(text);
}

std::optional<std::string> WagerinProfile::urlEncode(const std::optional<std::string>& text) const {
    return WagerinURLEncode(text);
}

std::shared_ptr<platform::Pasteboard> WagerinProfile::sharedDataWithKey(const std::string& name) const {
    auto pasteboard = platform::Pasteboard::pasteboardWithName(name, true);
    // Set on every access, for reading as well as for removal.
    if (pasteboard) pasteboard->setPersistent(true);
    return pasteboard;
}

std::optional<std::string> WagerinProfile::stringFromSharedDataWithKey(const std::string& name) const {
    auto pasteboard = sharedDataWithKey(name);
    return pasteboard ? pasteboard->string() : std::nullopt;
}

// ---------------------------------------------------------------------------
// Sending

void WagerinProfile::fireGenericAsynchronousRequest(const platform::URLRequest& request,
                                                    std::function<void(std::optional<nlohmann::json>)> onSuccess,
                                                    WagerinFailureHandler onFailure) {
    platform::URLConnection::sendAsynchronousRequest(
        request, platform::OperationQueue::mainQueue(),
        [onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)](
            std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> data,
            std::optional<platform::Error> error) {
            std::optional<std::string> body = WagerinUTF8Text(data);
            if (error) return failTransfer(kOwner, onFailure, response, std::move(body), std::move(*error));
            if (!onSuccess) return;
            onMainThread([onSuccess, onFailure, response, body = std::move(body)] {
                // Absent body text (not UTF-8) decodes to an absent reply.
                std::optional<nlohmann::json> reply;
                std::optional<platform::Error> invalid;
                try {
                    reply = objectFromJSONString(body);
                } catch (const platform::Exception&) {
                    invalid = libraryError(WagerinErrorInvalidReply, "The reply is not JSON text");
                }
                if (invalid) {
                    if (onFailure) guarded(kOwner, "failure callback", [&] { onFailure(response, body, *invalid); });
                    return;
                }
                guarded(kOwner, "success callback", [&] { onSuccess(std::move(reply)); });
            });
        });
}
