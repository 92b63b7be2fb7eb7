#pragma once
// The web view over WebKitGTK: a WebKitWebView in an offscreen GTK window
// sized to the view's frame, on the main loop (use it from the main thread
// only). Page scripts run in WebKit's sandboxed web process. Without a display
// every load fails with an "NSURLErrorDomain" error and scripts answer "".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/net/request.h"
#include "platform/ui/view.h"

namespace platform::ui {

enum WebViewNavigationType : int {
    WebViewNavigationTypeLinkClicked = 0,
    WebViewNavigationTypeFormSubmitted = 1,
    WebViewNavigationTypeBackForward = 2,
    WebViewNavigationTypeReload = 3,
    WebViewNavigationTypeFormResubmitted = 4,
    WebViewNavigationTypeOther = 5,
};

class WebView;

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    // Asked before every navigation (first load, redirects, script-driven
    // location changes, followed links); false refuses it.
    virtual bool webViewShouldStartLoadWithRequest(WebView&, const URLRequest&, WebViewNavigationType) { return true; }
    virtual void webViewDidStartLoad(WebView&) {}
    // After each finished load; the page's cookies are in the shared cookie
    // storage by then.
    virtual void webViewDidFinishLoad(WebView&) {}
    // After each failed load, with an "NSURLErrorDomain" error (an untrusted
    // certificate carries kURLErrorFailingURLPeerTrustErrorKey). A refused
    // navigation is not a failure.
    virtual void webViewDidFailLoadWithError(WebView&, const Error&) {}
};

class WebView : public View {
public:
    static std::shared_ptr<WebView> create(Rect frame);
    explicit WebView(Rect frame);
    ~WebView() override;

    // Sets the frame and sizes the engine's window to it (a frame set through
    // View is applied at the next load).
    void setFrame(Rect frame);

    // Held weakly; a web view whose delegate is gone calls nothing.
    void setDelegate(std::weak_ptr<WebViewDelegate> delegate);
    std::shared_ptr<WebViewDelegate> delegate() const;

    // Loads with GET and the request's header fields, after WebKit's cookies
    // have been made the shared storage's. Replaces the current load. No
    // response within the request's timeoutInterval fails with
    // URLErrorTimedOut. Links to new windows open in this view.
    void loadRequest(const URLRequest& request);
    void stopLoading();
    bool isLoading() const;
    // The URL of the page shown (after redirects), absent before any load.
    std::optional<URL> currentURL() const;

    // Runs a script in the page and returns its result as text: "" when it
    // throws, is undefined or null, or no answer comes before the page's own
    // time-out (the timeoutInterval of the request that loaded it; 2 s for a
    // view that has loaded nothing). A question without an answer after 2 s
    // is asked again (so a late script may run more than once) and the first
    // answer counts. The main loop keeps running meanwhile.
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script);

    // Acts as the user: taps the first link (<a>) whose id or text equals
    // `idOrText`. False when the page has no such link.
    bool followLink(const std::string& idOrText);

    // Trusts the CA certificates of a PEM file for these hosts only
    // (verification stays on for everything else). The URL loader's trusted
    // CA files are not trusted here.
    static void trustCAForHosts(const std::string& pemPath, const std::vector<std::string>& hosts);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui

namespace platform::ui {
// Starts the web engine (its shared context and a first web process) and
// waits for it, at most a few seconds. WebKit must be up before anything
// else in the process starts JavaScriptCore (the script host): started
// after it, its pages never load. Cheap after the first call.
void startWebEngine();
}  // namespace platform::ui
