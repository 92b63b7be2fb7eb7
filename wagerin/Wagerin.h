#pragma once
// The client of the wagering service.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/operation_queue.h"
#include "platform/net/cookies.h"
#include "platform/net/request.h"
#include "platform/net/url.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/view_controller.h"
#include "wagerin/WagerinJSON.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinTypes.h"

class WagerinProfile;
class WagerinWebViewController;

class Wagerin : public std::enable_shared_from_this<Wagerin> {
public:
    // Construction (factories: the client hands itself to its callbacks).
    static std::shared_ptr<Wagerin> init();
    static std::shared_ptr<Wagerin> initWithClientID(const std::optional<std::string>& clientID,
                                                     const std::optional<std::string>& clientSecret,
                                                     const std::optional<std::string>& redirectURI);
    Wagerin() = default;  // use the factories
    ~Wagerin();

    // Properties. accessToken may be written on the client's queue while the
    // main thread reads it, so it is guarded.
    std::optional<std::string> accessToken() const;
    void setAccessToken(std::optional<std::string> token);
    const std::optional<std::string>& clientSecret() const { return clientSecret_; }
    void setClientSecret(std::optional<std::string> v) { clientSecret_ = std::move(v); }
    const std::optional<std::string>& clientID() const { return clientID_; }
    void setClientID(std::optional<std::string> v) { clientID_ = std::move(v); }
    const std::optional<std::string>& redirectURI() const { return redirectURI_; }
    void setRedirectURI(std::optional<std::string> v) { redirectURI_ = std::move(v); }
    std::shared_ptr<platform::OperationQueue> queue() const {
        std::lock_guard lock(tokenMutex_);
        return queue_;
    }
    void setQueue(std::shared_ptr<platform::OperationQueue> q) {
        std::lock_guard lock(tokenMutex_);
        queue_ = std::move(q);
    }
    std::shared_ptr<WagerinWebViewController> currentWebView() const { return currentWebView_; }
    void setCurrentWebView(std::shared_ptr<WagerinWebViewController> page) { currentWebView_ = std::move(page); }
    WagerinAccessTokenHandler onAuthorize() const;
    void setOnAuthorize(WagerinAccessTokenHandler handler);
    WagerinFailureHandler onFailure() const;
    void setOnFailure(WagerinFailureHandler handler);

    // Request pipeline.
    void fireGenericAsynchronousRequestWithPath(const std::string& path, const std::string& method,
                                                WagerinCompletionHandler onSuccess, WagerinFailureHandler onFailure);
    void fireGenericAsynchronousRequestWithPath(const std::string& path, const std::string& method,
                                                std::optional<nlohmann::json> data, WagerinCompletionHandler onSuccess,
                                                WagerinFailureHandler onFailure);
    void fireGenericAsynchronousRequest(const platform::URLRequest& request, WagerinCompletionHandler onSuccess,
                                        WagerinFailureHandler onFailure);
    std::optional<platform::URL> getAPIWithURL(const std::string& url) const;
    void unqueueRequestsAfterVerification();

    // Bets, account and wallet.
    void checkAccessToken(const std::string& feature) const;
    static std::string getBetPath(const std::optional<std::string>& gameID);
    static std::string getUnbackedBetPath(const std::optional<std::string>& gameID);
    static std::string getWalletPath();
    static std::string getAccountPath();
    // The bets insert the game ids into the path unchanged; one that is not a
    // plain path segment (see the README's choices) sends nothing, and the
    // failure callback gets WagerinErrorInvalidRequest, posted.
    void betForGame(const std::optional<std::string>& gameID, std::optional<nlohmann::json> data,
                    WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);
    void unbackedBetForGame(const std::optional<std::string>& gameID, std::optional<nlohmann::json> data,
                            WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);
    void creditBetForGame(const std::optional<std::string>& gameID, const std::optional<std::string>& creditGameID,
                          std::optional<nlohmann::json> data, WagerinCompletionHandler onComplete,
                          WagerinFailureHandler onFailure);
    void unbackedCreditBetForGame(const std::optional<std::string>& gameID,
                                  const std::optional<std::string>& creditGameID, std::optional<nlohmann::json> data,
                                  WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);
    void userAccountOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);
    void userWalletOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);

    // URL encoding and base64.
    std::optional<std::string> urlEncode(const std::optional<std::string>& text) const;
    static std::string base64forData(const std::optional<std::string>& bytes);

    // Token endpoint and stored user id.
    std::string getTokenURL() const;
    void token(const std::optional<std::string>& code);
    void unbackedToken(const std::optional<std::string>& clientUserID, WagerinAccessTokenHandler onComplete,
                       WagerinFailureHandler onFailure);
    std::shared_ptr<platform::Pasteboard> sharedData() const;
    std::optional<std::string> stringFromSharedDataWithKey(const std::string& key) const;

    // Authorization flow.
    void setupAuthorizeWebView();
    std::optional<platform::HTTPCookie> getWagerinAuthCookie() const;
    std::optional<platform::URL> redirectableWagerinAppURL() const;
    void authorizeInViewController(const std::shared_ptr<platform::ui::ViewController>& viewController,
                                   WagerinAccessTokenHandler onAuthorizationComplete, WagerinFailureHandler onFailure,
                                   WagerinCancelHandler onCancel);
    void handleAuthorizeURL(const std::optional<platform::URL>& url);
    void logout();

    // For tests: the profile and the number of held requests.
    std::shared_ptr<WagerinProfile> profile() const { return profile_; }
    std::size_t deferredRequestCount() const { return deferredRequests_.size(); }

private:
    // A present profile whose verification has not answered yet.
    bool verificationPending() const;
    // A token request with the grant's form body; absent when it cannot be
    // built (no endpoint URL, a redirect URI or value without a form).
    std::optional<platform::URLRequest> tokenRequest(const std::string& grant, const std::string& valueKey,
                                                     const std::optional<std::string>& value) const;
    // Calls onFailure on the main thread (read when the call runs).
    void deliverAuthorizationFailure(std::shared_ptr<const platform::HTTPURLResponse> response,
                                     std::optional<std::string> body, platform::Error error);
    // Runs a user callback; an exception it raises is logged, not passed on.
    static void runGuarded(const char* what, const std::function<void()>& call);
    // Opens the service's app or presents the page over the controller.
    void presentAuthorization(const std::shared_ptr<platform::ui::ViewController>& viewController);

    struct DeferredRequest {
        std::string path;
        std::string method;
        std::optional<nlohmann::json> data;
        WagerinCompletionHandler onSuccess;
        WagerinFailureHandler onFailure;
    };

    WagerinCancelHandler onWagerinNativeAppAuthCancel_;
    std::vector<DeferredRequest> deferredRequests_;
    std::shared_ptr<WagerinProfile> profile_;
    std::optional<std::string> preCacheAuthToken_;
    std::optional<std::string> preCacheAuthState_;
    std::optional<std::string> nativeAppAuthState_;
    // Guards accessToken_, queue_, onAuthorize_ and onFailure_, which reply
    // handlers on the client's queue read and write.
    mutable std::mutex tokenMutex_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> clientID_;
    std::optional<std::string> clientSecret_;
    std::optional<std::string> redirectURI_;
    std::shared_ptr<platform::OperationQueue> queue_;
    std::shared_ptr<WagerinWebViewController> currentWebView_;
    WagerinAccessTokenHandler onAuthorize_;
    WagerinFailureHandler onFailure_;
    // An authorization started while the verification was pending: opens
    // the app or presents the page once the verification has answered.
    std::function<void()> deferredPresentation_;
};
