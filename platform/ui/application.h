#pragma once
// The application: its delegate's window and root view controller, and
// opening URLs through a registry of URL-scheme handlers (other apps, and
// the app's own scheme).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/url.h"
#include "platform/ui/view_controller.h"

namespace platform::ui {

class Window {
public:
    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    void setRootViewController(std::shared_ptr<ViewController> root) { root_ = std::move(root); }

private:
    std::shared_ptr<ViewController> root_;
};

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual std::shared_ptr<Window> window() = 0;
};

class Application {
public:
    static Application& sharedApplication();

    void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
    std::shared_ptr<ApplicationDelegate> delegate() const;

    // A handler plays the app registered for a scheme (compared without
    // regard to case). It runs on the main loop, posted by openURL.
    using URLHandler = std::function<void(const URL& url)>;
    void registerURLSchemeHandler(const std::string& scheme, URLHandler handler);
    void unregisterURLSchemeHandler(const std::string& scheme);

    // True when a handler is registered for the URL's scheme.
    bool canOpenURL(const URL& url) const;
    // Posts the URL to its scheme's handler; false when none is registered.
    bool openURL(const URL& url);
    // Every URL handed to openURL, in order (tests and the host read it).
    std::vector<URL> openedURLs() const;
    void clearOpenedURLs();

private:
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::map<std::string, URLHandler> handlers_;
    std::vector<URL> opened_;
};

}  // namespace platform::ui
