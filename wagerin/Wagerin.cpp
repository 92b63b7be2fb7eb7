// The service client: construction, the request pipeline, bets, account and
// wallet, the token endpoint and the stored user id.
#include "wagerin/WagerinDelivery.h"
#include "wagerin/Wagerin.h"

#include <exception>
#include <utility>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "wagerin/WagerinEncoding.h"
#include "wagerin/WagerinProfile.h"
#include "wagerin/WagerinURLText.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

using wagerin_internal::failLater;
using wagerin_internal::failTransfer;
using wagerin_internal::fitsInPath;
using wagerin_internal::guarded;
using wagerin_internal::isB64Token;
using wagerin_internal::libraryError;
using wagerin_internal::onMainThread;

constexpr const char* kOwner = "Wagerin";  // names the callbacks' owner in log lines

std::optional<std::string> textFromUTF8(const std::optional<std::string>& data) { return WagerinUTF8Text(data); }

// True when the text is a JSON object or array, the only replies the
// decoder takes. Checked before decoding the token replies, so that the
// decoder's error line (which quotes the text) never logs a token reply.
bool isJSONContainerText(const std::optional<std::string>& text) {
    // Absent text counts as no container, so callers can pass a missing body straight in.
    if (!text) return false;
    const auto start = text->find_first_not_of(" \t\r\n");
    // Blank text gives npos and is refused. In "  {}" the search stops at offset 2, on the brace.
    // A bare 42 or "abc" is valid JSON but is refused here, because it opens with neither bracket.
    if (start == std::string::npos || ((*text)[start] != '{' && (*text)[start] != '[')) return false;
    // The first character proves little, so accept parses the whole text. It reports bad syntax as
    // false instead of throwing, and a truncated {"access_token": fails here.
    return nlohmann::json::accept(*text);
}

// The "access_token" text of a token reply; otherwise absent, with the
// reason in `error`.
std::optional<std::string> tokenFromReply(const std::optional<std::string>& body, platform::Error& error) {
    if (!isJSONContainerText(body)) {
        error = libraryError(WagerinErrorInvalidReply, "The token reply is not JSON text");
        return std::nullopt;
    }
    // Declared outside the try so that a decoder exception leaves it absent. The function then
    // ends in WagerinErrorNoToken rather than letting the exception out into a reply handler.
    std::optional<nlohmann::json> reply;
    try {
        reply = objectFromJSONString(body);
    } catch (const std::exception&) {
    }
    // An array passes the container test but has no members to look up. Both [] and
    // {"access_token":5} therefore end as WagerinErrorNoToken, while a body that is not a JSON
    // container ends as WagerinErrorInvalidReply.
    if (reply && reply->is_object()) {
        auto it = reply->find("access_token");
        if (it != reply->end() && it->is_string()) return it->get<std::string>();
    }
    error = libraryError(WagerinErrorNoToken, "The token reply holds no access token");
    return std::nullopt;
}

// Keeps a client alive for a reply handler on the client's queue. The last
// holder hands the client to the main thread, so that a client dropped by
// its owner meanwhile (its page, its own queue) is never destroyed on one of
// that queue's workers.
class MainThreadHold {
public:
    explicit MainThreadHold(std::shared_ptr<Wagerin> client) : client_(std::move(client)) {}
    // Each hold stands for one hand-over, so it cannot be copied. The reply handlers share one
    // through a shared_ptr, which lets the handler itself be copied without a second hold.
    MainThreadHold(const MainThreadHold&) = delete;
    MainThreadHold& operator=(const MainThreadHold&) = delete;
    ~MainThreadHold() {
        // The posted call has an empty body; its purpose is the capture, which carries this
        // reference over to the main thread. If the hold already ends on the main thread, the
        // member is released in the ordinary way.
        if (client_ && !platform::isMainThread()) platform::postToMain([client = std::move(client_)] {});
    }
    const std::shared_ptr<Wagerin>& client() const { return client_; }

private:
    std::shared_ptr<Wagerin> client_;
};

// Refuses a bet whose game ids cannot stand unchanged in its path: the
// failure callback gets WagerinErrorInvalidRequest, posted, and nothing is
// sent.
bool refusedIDs(const std::optional<std::string>& gameID, const std::optional<std::string>& creditGameID,
                WagerinFailureHandler& onFailure) {
    // The plain bets pass std::nullopt as the credit id, so this test relies on fitsInPath
    // accepting an absent id. On this path onFailure is left untouched, and the caller can still
    // move it into the request.
    if (fitsInPath(gameID) && fitsInPath(creditGameID)) return false;
    failLater(kOwner, std::move(onFailure),
              libraryError(WagerinErrorInvalidRequest, "A game id is not a valid URL path segment"));
    return true;
}

// Gives the pasteboard shared by storeUserID and the reader at the end of the file. The result can
// be null, so each of them tests it before use.
std::shared_ptr<platform::Pasteboard> sharedDataPasteboard() {
    auto pasteboard = platform::Pasteboard::pasteboardWithName(WagerinPasteBoardName, true);
    if (pasteboard) pasteboard->setPersistent(true);
    return pasteboard;
}

// Stores the "id" of an account reply as the user id: a text as its bytes,
// a number as its JSON text. Anything else leaves the stored id alone.
void storeUserID(const std::optional<nlohmann::json>& account) {
    if (!account || !account->is_object()) return;
    auto it = account->find("id");
    if (it == account->end()) return;
    std::string id;
    // A text is stored without quotes, which dump would add. The number 42 is stored as the two
    // characters "42", so both kinds read back as plain text.
    if (it->is_string()) {
        id = it->get<std::string>();
    } else if (it->is_number()) {
        id = it->dump();
    } else {
        return;
    }
    if (auto pasteboard = sharedDataPasteboard()) pasteboard->setData(id, WagerinPasteBoardUserIDKey);
}

// "Basic <base64(id:secret)>", the credential empty when it is not ASCII.
std::string basicAuthorization(const std::optional<std::string>& clientID, const std::optional<std::string>& secret) {
    // Absent parts become empty and the colon stays. An id of abc with no secret gives "abc:",
    // which encodes to "YWJjOg==".
    std::string credential = clientID.value_or("") + ":" + secret.value_or("");
    // The bytes are read as unsigned char because a plain char may be signed: byte 0xC3 would then
    // be negative and would slip past the 0x80 test.
    for (unsigned char c : credential) {
        if (c >= 0x80) {
            credential.clear();
            break;
        }
    }
    return "Basic " + WagerinBase64(credential);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and properties

Wagerin::~Wagerin() = default;

void Wagerin::runGuarded(const char* what, const std::function<void()>& call) { guarded(kOwner, what, call); }

// Builds a client with a profile, a web view and the queue its reply handlers run on. The client
// must be owned by a shared_ptr, since later steps call shared_from_this, and profile_ must be set
// before any request, since the pipeline dereferences it without a test. Verification is not
// started here.
std::shared_ptr<Wagerin> Wagerin::init() {
    auto client = std::make_shared<Wagerin>();
    client->profile_ = WagerinProfile::init();
    client->setCurrentWebView(WagerinWebViewController::init());
    client->setQueue(platform::OperationQueue::create());
    return client;
}

// Sets up a client and starts verification, returning without waiting for the result. The
// credentials are stored before verify is called, so that its completion finds them in place when
// it sets up the authorize web view. Requests made in the meantime may be held by the pipeline
// until that completion replays them.
std::shared_ptr<Wagerin> Wagerin::initWithClientID(const std::optional<std::string>& clientID,
                                                   const std::optional<std::string>& clientSecret,
                                                   const std::optional<std::string>& redirectURI) {
    auto client = init();
    client->setClientID(clientID);
    client->setClientSecret(clientSecret);
    client->setRedirectURI(redirectURI);
    // The completion keeps the client alive until the verification answers.
    client->profile_->verify([self = client->shared_from_this()] {
        guarded(kOwner, "verification completion", [&] {
            self->unqueueRequestsAfterVerification();
            self->setupAuthorizeWebView();
            if (auto presentation = std::exchange(self->deferredPresentation_, nullptr)) presentation();
        });
    });
    return client;
}

// Returns a copy made under the lock. Reply handlers replace the token on the queue while other
// threads may read it, so a reference would outlive the protection. Two calls in a row can return
// different tokens.
std::optional<std::string> Wagerin::accessToken() const {
    std::lock_guard lock(tokenMutex_);
    return accessToken_;
}

void Wagerin::setAccessToken(std::optional<std::string> token) {
    std::lock_guard lock(tokenMutex_);
    accessToken_ = std::move(token);
}

// The caller invokes the returned copy after the lock is released. A handler can therefore call
// the token and handler accessors itself without meeting a mutex its own thread still holds.
WagerinAccessTokenHandler Wagerin::onAuthorize() const {
    std::lock_guard lock(tokenMutex_);
    return onAuthorize_;
}

void Wagerin::setOnAuthorize(WagerinAccessTokenHandler handler) {
    std::lock_guard lock(tokenMutex_);
    onAuthorize_ = std::move(handler);
}

// Guarded by the same mutex as the token, and copied out for the same reason as onAuthorize.
WagerinFailureHandler Wagerin::onFailure() const {
    std::lock_guard lock(tokenMutex_);
    return onFailure_;
}

void Wagerin::setOnFailure(WagerinFailureHandler handler) {
    std::lock_guard lock(tokenMutex_);
    onFailure_ = std::move(handler);
}

// Requests wait only while both parts hold: a profile exists and its verification has not loaded.
// Without a profile there is nothing to wait for, and requests go straight on to the token check.
bool Wagerin::verificationPending() const {
    return !profile_->loadedVerification() && profile_->hasProfile();
}

// ---------------------------------------------------------------------------
// Request pipeline

void Wagerin::fireGenericAsynchronousRequestWithPath(const std::string& path, const std::string& method,
                                                     WagerinCompletionHandler onSuccess,
                                                     WagerinFailureHandler onFailure) {
    // Passing no data means that the request gets neither a body nor a Content-Type header.
    fireGenericAsynchronousRequestWithPath(path, method, std::nullopt, std::move(onSuccess), std::move(onFailure));
}

// Takes a request through four gates in order: verification, token, URL and body. The first may
// hold it for later; each of the others ends it through the failure callback rather than an
// exception. What passes is handed to fireGenericAsynchronousRequest.
void Wagerin::fireGenericAsynchronousRequestWithPath(const std::string& path, const std::string& method,
                                                     std::optional<nlohmann::json> data,
                                                     WagerinCompletionHandler onSuccess,
                                                     WagerinFailureHandler onFailure) {
    // This comes before the token and the base URL are read, so a held request uses the values
    // current at replay time. Only the path, method, data and callbacks are kept, not a finished
    // URL.
    if (verificationPending()) {
        deferredRequests_.push_back({path, method, std::move(data), std::move(onSuccess), std::move(onFailure)});
        return;
    }

    // A held request replayed after a logout has no token, and a token that
    // is not a b64token would change what the query says: either is
    // refused rather than sent.
    if (const auto token = accessToken(); !isB64Token(token)) {
        failLater(kOwner, std::move(onFailure),
                  libraryError(WagerinErrorNotAuthorized, token ? "The access token is not a valid bearer token"
                                                                : "User must have an access token to use this feature"));
        return;
    }

    const std::optional<platform::URL> base = profile_->apiURL();
    // getAPIWithURL reads the token again. If a reply on the queue has cleared it since the check
    // above, the result is absent and the request ends as invalid instead of going out without a
    // token.
    const std::optional<platform::URL> url =
        base ? getAPIWithURL(base->absoluteString() + path) : std::optional<platform::URL>();
    if (!url) {
        failLater(kOwner, std::move(onFailure), libraryError(WagerinErrorInvalidRequest, "The request URL is not valid"));
        return;
    }

    platform::URLRequest request(*url);
    request.setHTTPMethod(method);
    // An optional holding JSON null still counts as data. If JSONData yields nothing, the header
    // stays and the request goes out without a body.
    if (data) {
        request.setValueForHTTPHeaderField("application/json", "Content-Type");
        try {
            if (auto body = JSONData(*data)) request.setHTTPBody(std::move(*body));
        } catch (const std::exception&) {
            failLater(kOwner, std::move(onFailure),
                      libraryError(WagerinErrorInvalidRequest, "The request data cannot be written as JSON"));
            return;
        }
    }
    fireGenericAsynchronousRequest(request, std::move(onSuccess), std::move(onFailure));
}

// Sends the request exactly as given, adding no token and no verification wait; those belong to
// the path overloads. The reply arrives on the client's queue, and a successful transfer is
// decoded and delivered on the main thread.
void Wagerin::fireGenericAsynchronousRequest(const platform::URLRequest& request, WagerinCompletionHandler onSuccess,
                                             WagerinFailureHandler onFailure) {
    // The handler holds the callbacks only: a pending reply does not keep
    // the client alive.
    platform::URLConnection::sendAsynchronousRequest(
        request, queue(),
        [onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)](
            std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> data,
            std::optional<platform::Error> error) mutable {
            // The loader runs a reply handler once: what it holds moves on.
            std::optional<std::string> body = WagerinUTF8Text(std::move(data));
            // The body is converted before this test so that a failed transfer can still hand its
            // text to the failure callback.
            if (error) return failTransfer(kOwner, onFailure, response, std::move(body), std::move(*error));
            // Without a success callback the reply is dropped undecoded, so a body that is not
            // JSON is not reported to onFailure in that case.
            if (!onSuccess) return;
            onMainThread([onSuccess = std::move(onSuccess), onFailure = std::move(onFailure),
                          response = std::move(response), body = std::move(body)] {
                std::optional<nlohmann::json> reply;
                // The try covers decoding alone. An exception from the success callback is left to
                // guarded, and does not cause a second call to onFailure as if the reply were
                // invalid.
                try {
                    reply = objectFromJSONString(body);
                } catch (const std::exception&) {
                    if (onFailure) {
                        const auto invalid = libraryError(WagerinErrorInvalidReply, "The reply is not JSON text");
                        guarded(kOwner, "failure callback", [&] { onFailure(response, body, invalid); });
                    }
                    return;
                }
                // The reply is an optional, so completions must test it before use, as storeUserID
                // does.
                guarded(kOwner, "completion callback", [&] { onSuccess(std::move(reply)); });
            });
        });
}

// Adds the token as the query, so "/account" with token abc ends in "/account?access_token=abc".
// The text passed in must not carry a query of its own, because the question mark is added
// unconditionally.
std::optional<platform::URL> Wagerin::getAPIWithURL(const std::string& url) const {
    const auto token = accessToken();
    // The token is joined without escaping, so its form matters: a token such as "a&b=c" would
    // otherwise become two query parameters.
    if (!isB64Token(token)) return std::nullopt;
    return platform::URL::URLWithString(url + "?access_token=" + *token);
}

void Wagerin::unqueueRequestsAfterVerification() {
    // The list is moved out before the loop because a replayed request may be held again. It would
    // then be appended to deferredRequests_, and growing a vector while iterating over it
    // invalidates the loop.
    auto held = std::move(deferredRequests_);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes the member
    // definitely empty.
    deferredRequests_.clear();
    for (auto& record : held) {
        // Replay follows arrival order and goes through the gates again, so a request can still be
        // refused here if the token has gone.
        fireGenericAsynchronousRequestWithPath(record.path, record.method, std::move(record.data),
                                               std::move(record.onSuccess), std::move(record.onFailure));
    }
}

// ---------------------------------------------------------------------------
// Bets, account and wallet

void Wagerin::checkAccessToken(const std::string& feature) const {
    // Tests presence alone; the token's form is checked later in the pipeline. Unlike a refused id
    // or URL, a missing token throws at once in the caller's thread, before any callback is
    // involved.
    if (!accessToken()) {
        throw platform::Exception("User is not authorized " + feature,
                                  "User must have an access token to use this feature");
    }
}

// Inserts the id unescaped, so 7 gives "/games/7/bet". Callers must have passed the ids through
// refusedIDs first.
std::string Wagerin::getBetPath(const std::optional<std::string>& gameID) {
    return "/games/" + gameID.value_or("") + "/bet";
}

std::string Wagerin::getUnbackedBetPath(const std::optional<std::string>& gameID) {
    return "/games/" + gameID.value_or("") + "/unbacked-bet";
}

std::string Wagerin::getWalletPath() { return "/account/wallet"; }

std::string Wagerin::getAccountPath() { return "/account"; }

// The order matters to callers: a missing token throws and leaves the callbacks unused, while a
// bad id returns normally and reports through onFailure. Nothing is sent in either case.
void Wagerin::betForGame(const std::optional<std::string>& gameID, std::optional<nlohmann::json> data,
                         WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure) {
    checkAccessToken("Bet");
    if (refusedIDs(gameID, std::nullopt, onFailure)) return;
    fireGenericAsynchronousRequestWithPath(getBetPath(gameID), "POST", std::move(data), std::move(onComplete),
                                           std::move(onFailure));
}

void Wagerin::unbackedBetForGame(const std::optional<std::string>& gameID, std::optional<nlohmann::json> data,
                                 WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure) {
    checkAccessToken("Unbacked Bet");
    if (refusedIDs(gameID, std::nullopt, onFailure)) return;
    fireGenericAsynchronousRequestWithPath(getUnbackedBetPath(gameID), "POST", std::move(data), std::move(onComplete),
                                           std::move(onFailure));
}

void Wagerin::creditBetForGame(const std::optional<std::string>& gameID, const std::optional<std::string>& creditGameID,
                               std::optional<nlohmann::json> data, WagerinCompletionHandler onComplete,
                               WagerinFailureHandler onFailure) {
    checkAccessToken("Credit Bet");
    // The two ids are checked separately, before they are joined, because the joined text contains
    // a slash and is no longer a single path segment.
    if (refusedIDs(gameID, creditGameID, onFailure)) return;
    // As the backed bet with the joined id, whose slash is the path's own.
    checkAccessToken("Bet");
    fireGenericAsynchronousRequestWithPath(getBetPath(wagerin_internal::creditGameID(gameID, creditGameID)), "POST", std::move(data),
                                           std::move(onComplete), std::move(onFailure));
}

void Wagerin::unbackedCreditBetForGame(const std::optional<std::string>& gameID,
                                       const std::optional<std::string>& creditGameID,
                                       std::optional<nlohmann::json> data, WagerinCompletionHandler onComplete,
                                       WagerinFailureHandler onFailure) {
    checkAccessToken("Unbacked Credit Bet");
    if (refusedIDs(gameID, creditGameID, onFailure)) return;
    // As the unbacked bet with the joined id, whose slash is the path's own.
    checkAccessToken("Unbacked Bet");
    fireGenericAsynchronousRequestWithPath(getUnbackedBetPath(wagerin_internal::creditGameID(gameID, creditGameID)), "POST",
                                           std::move(data), std::move(onComplete), std::move(onFailure));
}

// The token reply handler also uses this to find the user id, so it may be called from a queue
// worker and with a null failure callback.
void Wagerin::userAccountOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure) {
    checkAccessToken("Account");
    fireGenericAsynchronousRequestWithPath(getAccountPath(), "GET", std::move(onComplete), std::move(onFailure));
}

void Wagerin::userWalletOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure) {
    checkAccessToken("Wallet");
    fireGenericAsynchronousRequestWithPath(getWalletPath(), "GET", std::move(onComplete), std::move(onFailure));
}

// ---------------------------------------------------------------------------
// URL encoding and base64

std::optional<std::string> Wagerin::urlEncode(const std::optional<std::string>& text) const {
    return WagerinURLEncode(text);
}

std::string Wagerin::base64forData(const std::optional<std::string>& bytes) { return WagerinBase64(bytes); }

// ---------------------------------------------------------------------------
// Token endpoint and stored user id

std::string Wagerin::getTokenURL() const {
    const auto base = profile_->apiURL();
    return base ? base->absoluteString() + "/token" : std::string();
}

// Builds the POST shared by both grants, which differ in the grant name and in one extra field.
// The result is absent when the URL, the encoded redirect URI or the value is missing, and each
// caller reports that in its own way.
std::optional<platform::URLRequest> Wagerin::tokenRequest(const std::string& grant, const std::string& valueKey,
                                                          const std::optional<std::string>& value) const {
    const auto url = platform::URL::URLWithString(getTokenURL());
    const auto redirect = urlEncode(redirectURI_);
    if (!url || !redirect || !value) return std::nullopt;
    platform::URLRequest request(*url);
    // Exactly one header: the client authenticates with HTTP Basic.
    request.setAllHTTPHeaderFields({{"Authorization", basicAuthorization(clientID_, clientSecret_)}});
    request.setHTTPMethod("POST");
    // For the grant authorization_code with key code, value X and an encoded redirect R, the body
    // reads "grant_type=authorization_code&redirect_uri=R&code=X".
    request.setHTTPBody("grant_type=" + grant + "&redirect_uri=" + *redirect + "&" + valueKey + "=" + *value);
    return request;
}

// Reports a failed authorization through the client's onFailure property. The posted call owns a
// reference to the client, so the client outlives the reply handler that made it.
void Wagerin::deliverAuthorizationFailure(std::shared_ptr<const platform::HTTPURLResponse> response,
                                          std::optional<std::string> body, platform::Error error) {
    // Posted calls read onFailure when they run: a later authorization may
    // have replaced it.
    auto call = [self = shared_from_this(), response = std::move(response), body = std::move(body),
                 error = std::move(error)] {
        if (auto failure = self->onFailure()) guarded(kOwner, "failure callback", [&] { failure(response, body, error); });
    };
    onMainThread(std::move(call));
}

// Exchanges an authorization code for an access token. The outcome goes to the onAuthorize or
// onFailure property on the main thread, and a success also starts an account request that stores
// the user id.
void Wagerin::token(const std::optional<std::string>& code) {
    auto request = tokenRequest("authorization_code", "code", code);
    if (!request) {
        auto failure = onFailure();
        failLater(kOwner, failure, libraryError(WagerinErrorInvalidRequest, "The token request cannot be built"));
        return;
    }
    platform::URLConnection::sendAsynchronousRequest(
        *request, queue(),
        [hold = std::make_shared<MainThreadHold>(shared_from_this())](
            std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> data,
            std::optional<platform::Error> error) {
            const auto& self = hold->client();
            std::optional<std::string> body = textFromUTF8(data);
            // A transfer error returns before the token is touched, so the previous token survives
            // a lost connection.
            if (error) {
                self->deliverAuthorizationFailure(std::move(response), std::move(body), std::move(*error));
                return;
            }
            // Every reply that arrives replaces the token: one without a
            // token leaves the client without one.
            platform::Error invalid;
            const auto token = tokenFromReply(body, invalid);
            // Stored before the two steps below, which depend on it: the authorization callback
            // reads it back, and the account request throws without it.
            self->setAccessToken(token);
            if (!token) {
                self->deliverAuthorizationFailure(std::move(response), std::move(body), std::move(invalid));
                return;
            }

            // Although self is a reference into the hold, the capture copies the shared_ptr, so
            // the client stays alive after this handler and its hold are gone.
            onMainThread([self] {
                if (auto authorized = self->onAuthorize()) {
                    guarded(kOwner, "authorization callback", [&] { authorized(self->accessToken()); });
                }
            });

            // The user id of the player who just logged in.
            guarded(kOwner, "account request", [&] {
                self->userAccountOnComplete([](std::optional<nlohmann::json> account) { storeUserID(account); },
                                            nullptr);
            });
        });
}

// Obtains a token for a client user id and replaces the stored one. Unlike token, it uses the
// callbacks passed in rather than the properties, runs them on the client's queue instead of the
// main thread, and makes no account request, so the stored user id stays as it was.
void Wagerin::unbackedToken(const std::optional<std::string>& clientUserID, WagerinAccessTokenHandler onComplete,
                            WagerinFailureHandler onFailure) {
    auto request = tokenRequest("client_credentials", "client_user_id", clientUserID);
    if (!request) {
        // The grant's callbacks run on the client's queue.
        if (onFailure) {
            queue()->addOperation([onFailure = std::move(onFailure)] {
                const auto error = libraryError(WagerinErrorInvalidRequest, "The token request cannot be built");
                guarded(kOwner, "failure callback", [&] { onFailure(nullptr, std::nullopt, error); });
            });
        }
        return;
    }
    platform::URLConnection::sendAsynchronousRequest(
        *request, queue(),
        [hold = std::make_shared<MainThreadHold>(shared_from_this()), onComplete = std::move(onComplete),
         onFailure = std::move(onFailure)](std::shared_ptr<const platform::HTTPURLResponse> response,
                                           std::optional<std::string> data, std::optional<platform::Error> error) {
            const auto& self = hold->client();
            const std::optional<std::string> body = textFromUTF8(data);
            // Captures by reference, which is sound because it is used only while this handler
            // runs and is not posted anywhere.
            auto fail = [&](const platform::Error& e) {
                if (onFailure) guarded(kOwner, "failure callback", [&] { onFailure(response, body, e); });
            };
            // As in token, a transfer error keeps the old token, while a reply without a token
            // clears it before the failure is reported.
            if (error) return fail(*error);
            platform::Error invalid;
            const auto token = tokenFromReply(body, invalid);
            self->setAccessToken(token);
            if (!token) return fail(invalid);
            if (onComplete) guarded(kOwner, "completion callback", [&] { onComplete(self->accessToken()); });
        });
}

std::shared_ptr<platform::Pasteboard> Wagerin::sharedData() const { return sharedDataPasteboard(); }

// Reads back the bytes storeUserID wrote. The result is absent when there is no pasteboard, and an
// id that arrived as the number 42 comes back as the text "42".
std::optional<std::string> Wagerin::stringFromSharedDataWithKey(const std::string& /*key*/) const {
    auto pasteboard = sharedData();
    if (!pasteboard) return std::nullopt;
    return textFromUTF8(pasteboard->dataForPasteboardType(WagerinPasteBoardUserIDKey));
}
