// The application: its delegate, and URLs handed to the app registered for
// their scheme.
#include "platform/ui/application.h"

#include <algorithm>
#include <cctype>

#include "platform/core/main_loop.h"

namespace platform::ui {

namespace {
// Routes URLs to handlers in a map keyed by lower-case scheme; registering, removing and looking
// up all fold case here, so "HTTP" and "http" share one entry. Opening a URL records it, then
// posts its handler to the main loop, so a true result means a handler was found, not that it has
// run.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

Application& Application::sharedApplication() {
    static Application application;
    return application;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

std::shared_ptr<ApplicationDelegate> Application::delegate() const { return delegate_; }

void Application::registerURLSchemeHandler(const std::string& scheme, URLHandler handler) {
    // An empty handler removes the entry, so no stored handler is uncallable.
    if (handler) {
        handlers_[lowercase(scheme)] = std::move(handler);
    } else {
        handlers_.erase(lowercase(scheme));
    }
}

void Application::unregisterURLSchemeHandler(const std::string& scheme) { handlers_.erase(lowercase(scheme)); }

bool Application::canOpenURL(const URL& url) const {
    return url.scheme() && handlers_.count(lowercase(*url.scheme())) > 0;
}

bool Application::openURL(const URL& url) {
    // Recorded before the checks, so URLs that return false are listed too.
    opened_.push_back(url);
    if (!url.scheme()) return false;
    auto it = handlers_.find(lowercase(*url.scheme()));
    if (it == handlers_.end()) return false;
    // The other app runs later, as a separate event: never inside the caller.
    postToMain([handler = it->second, url] { handler(url); });
    return true;
}

std::vector<URL> Application::openedURLs() const { return opened_; }

void Application::clearOpenedURLs() { opened_.clear(); }

}  // namespace platform::ui
