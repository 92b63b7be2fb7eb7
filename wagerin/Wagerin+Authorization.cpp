// The client's side of the authorization-code grant: the preloaded page,
// the service's own app, the redirect back to the app, and logout.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/advertising.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/uuid.h"
#include "platform/net/cookies.h"
#include "platform/ui/application.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinProfile.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

// Takes a player through the authorization-code grant, from preparing the login page to handling
// the redirect and logging out. A page is loaded ahead of time with a fresh state value; on
// authorization it is rebuilt if the session cookie no longer matches, and then either the
// service's app is opened or the page is shown. The redirect is accepted when its address matches
// the redirect URI and its state equals the one given to the page or to the app; its code then
// goes to the token request. Preparing and showing both wait while the profile verification is
// pending.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Gives one part more than there are separators, keeping empty ones: "a=" gives "a" and "", and an
// empty text gives a single empty part. The result therefore has at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The raw query parameters: pieces split at "&", each split at "="; a piece
// without "=" is skipped, a later key replaces an earlier one, and nothing
// is percent-decoded.
std::map<std::string, std::string> parameters(const std::optional<std::string>& query) {
    std::map<std::string, std::string> params;
    if (!query) return params;
    for (const auto& piece : split(*query, '&')) {
        const auto parts = split(piece, '=');
        // "state=" has two parts and is kept with an empty value, while a bare "state" has one and
        // is skipped.
        if (parts.size() >= 2) params[parts[0]] = parts[1];
    }
    return params;
}

// An absent text stays absent, so two URLs without a fragment compare equal, while a missing
// fragment differs from an empty one.
std::optional<std::string> lowered(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return lowercase(*text);
}

}  // namespace

void Wagerin::setupAuthorizeWebView() {
    // The page address is not known before the verification answers; the
    // verification completion prepares the page then.
    if (verificationPending()) return;

    currentWebView_->resetView();
    const auto cookie = getWagerinAuthCookie();
    // Remembers the cookie value the page was prepared under. With no cookie this stays absent,
    // and authorizeInViewController then builds a new page.
    preCacheAuthToken_ = cookie ? std::optional<std::string>(cookie->value) : std::nullopt;
    // A new state for every preparation means that a redirect from an earlier page no longer
    // matches.
    preCacheAuthState_ = platform::uuidString();

    // authURL raises while a profile awaits its answer, so the pending check above has to come
    // first.
    const auto page = profile_->authURL();
    const auto clientID = urlEncode(clientID_);
    const auto redirectURI = urlEncode(redirectURI_);
    // No URL with a hole in it: a client id or redirect URI without a
    // percent-encoded form leaves the page without a URL, and the
    // authorization reports the failure.
    if (!page || !clientID || !redirectURI) return;

    // The authorize address may already have a query, in which case the parameters are joined with
    // "&". The state is a UUID, made of hex digits and hyphens, and needs no encoding.
    std::string url = page->absoluteString() + (page->query() ? "&" : "?") + "client_id=" + *clientID +
                      "&redirect_uri=" + *redirectURI + "&state=" + *preCacheAuthState_ + "&response_type=code";
    if (const auto identifier = platform::advertisingIdentifier()) url += "&device_identifier=" + *identifier;
    platform::log("Auth URL: " + url);
    currentWebView_->setUrl(url);
}

// The domain matches when it contains WagerinCookieDomain, so a leading dot or a subdomain is
// accepted. The first match in storage order wins.
std::optional<platform::HTTPCookie> Wagerin::getWagerinAuthCookie() const {
    for (const auto& cookie : platform::HTTPCookieStorage::sharedHTTPCookieStorage().cookies()) {
        if (cookie.domain.find(WagerinCookieDomain) != std::string::npos && cookie.name == kWagerinAuthCookieName) {
            return cookie;
        }
    }
    return std::nullopt;
}

// Absent when the service's app cannot be opened, so it serves both as a test and as the address.
// Each call makes a new state; a caller that opens the URL has to take the state from that same
// URL.
std::optional<platform::URL> Wagerin::redirectableWagerinAppURL() const {
    const auto clientID = urlEncode(clientID_);
    const auto redirectURI = urlEncode(redirectURI_);
    if (!clientID || !redirectURI) return std::nullopt;
    const auto url = platform::URL::URLWithString(WagerinNativeAuthorizeURL + "?client_id=" + *clientID +
                                                  "&redirect_uri=" + *redirectURI + "&state=" +
                                                  platform::uuidString() + "&response_type=code");
    if (!url || !platform::ui::Application::sharedApplication().canOpenURL(*url)) return std::nullopt;
    return url;
}

void Wagerin::authorizeInViewController(const std::shared_ptr<platform::ui::ViewController>& viewController,
                                        WagerinAccessTokenHandler onAuthorizationComplete,
                                        WagerinFailureHandler onFailure, WagerinCancelHandler onCancel) {
    // The prepared page is current only while the session cookie keeps the
    // value it had when the page was prepared.
    const auto cookie = getWagerinAuthCookie();
    if (!preCacheAuthToken_ || !cookie || *preCacheAuthToken_ != cookie->value) {
        // The new page has to be in place before setupAuthorizeWebView, which works on
        // currentWebView_.
        setCurrentWebView(WagerinWebViewController::init());
        setupAuthorizeWebView();
    }
    // Set after the page may have been replaced, or the callback would sit on the discarded one.
    // The second copy below serves the route through the service's app, where no page is shown.
    currentWebView_->setOnCancel(onCancel);
    onWagerinNativeAppAuthCancel_ = onCancel;
    setOnAuthorize(std::move(onAuthorizationComplete));
    setOnFailure(std::move(onFailure));

    // Without an encoded form of both texts the page was left without a URL, so the failure is
    // reported here instead of showing an empty page. Posting it lets this call return before the
    // callback runs.
    if (!urlEncode(clientID_) || !urlEncode(redirectURI_)) {
        if (auto failure = this->onFailure()) {
            const platform::Error error(WagerinErrorDomain, WagerinErrorInvalidRequest,
                                        {{platform::kLocalizedDescriptionKey,
                                          "The client id or redirect URI cannot be put into a URL"}});
            platform::postToMain([failure, error] {
                runGuarded("failure callback", [&] { failure(nullptr, std::nullopt, error); });
            });
        }
        return;
    }

    if (verificationPending()) {
        // Shown once the verification has answered and the page is prepared.
        deferredPresentation_ = [this, viewController] { presentAuthorization(viewController); };
        // The verification completion in initWithClientID runs the stored presentation. There is
        // one slot, so a second authorization before the answer replaces the first.
        return;
    }
    presentAuthorization(viewController);
}

void Wagerin::presentAuthorization(const std::shared_ptr<platform::ui::ViewController>& viewController) {
    // The service's app is preferred; the prepared page is the fallback when the app cannot be
    // opened.
    if (const auto appURL = redirectableWagerinAppURL()) {
        const auto params = parameters(appURL->query());
        const auto state = params.find("state");
        // Kept apart from the page's state because a redirect may answer either of them.
        nativeAppAuthState_ = state != params.end() ? std::optional<std::string>(state->second) : std::nullopt;
        platform::ui::Application::sharedApplication().openURL(*appURL);
        return;
    }
    if (viewController) viewController->presentModalViewController(currentWebView_, true);
}

void Wagerin::handleAuthorizeURL(const std::optional<platform::URL>& url) {
    if (!url || !redirectURI_) return;
    const auto redirect = platform::URL::URLWithString(*redirectURI_);
    if (!redirect) return;
    const auto scheme = lowered(url->scheme()), host = lowered(url->host());
    if (!scheme || !host || scheme != lowered(redirect->scheme()) || host != lowered(redirect->host())) return;
    if (lowered(url->fragment()) != lowered(redirect->fragment())) return;

    const auto params = parameters(url->query());
    const auto state = params.find("state");
    if (state == params.end()) return;
    // A string compared with an absent optional is unequal, so a state that was not handed out
    // cannot match.
    if (state->second != preCacheAuthState_ && state->second != nativeAppAuthState_) return;

    // A code takes precedence: if the redirect also has an error, the error is not looked at.
    if (const auto code = params.find("code"); code != params.end()) {
        token(code->second);
        // There is no presenter when the login went through the service's app. The page is
        // dismissed without waiting for the token reply.
        if (auto presenter = currentWebView_->presentingViewController()) {
            presenter->dismissViewControllerAnimated(true, nullptr);
        }
        return;
    }
    const auto error = params.find("error");
    if (error == params.end()) return;

    const auto description = params.find("error_description");
    if (description != params.end() && description->second == "user_close") {
        // Taken before the call, so a callback that starts a new
        // authorization keeps its own cancel callback.
        auto cancel = std::exchange(onWagerinNativeAppAuthCancel_, nullptr);
        if (redirectableWagerinAppURL()) {
            if (cancel) runGuarded("cancel callback", cancel);
        } else {
            // The capture keeps the page alive while it closes, even if the client's current page
            // is replaced meanwhile.
            runGuarded("cancel callback", [page = currentWebView_] { page->closeWindow(); });
        }
        return;
    }

    if (auto failure = onFailure()) {
        // The whole parameter map becomes the error's details, so a callback can read "error" and
        // "error_description" as they came, still percent-encoded.
        const platform::Error authorizationError("WagerinAuthorization", -1, nlohmann::json(params));
        runGuarded("failure callback", [&] { failure(nullptr, std::nullopt, authorizationError); });
    }
}

void Wagerin::logout() {
    // The cookie goes first, so that the page prepared below finds no session to remember. While a
    // verification is pending the preparation returns early, and the verification completion does
    // it for the new page.
    if (const auto cookie = getWagerinAuthCookie()) {
        platform::HTTPCookieStorage::sharedHTTPCookieStorage().deleteCookie(*cookie);
    }
    setCurrentWebView(WagerinWebViewController::init());
    setupAuthorizeWebView();
    setAccessToken(std::nullopt);
}
