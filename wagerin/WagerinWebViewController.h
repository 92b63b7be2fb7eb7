#pragma once
// The authorization page: a full-screen page with the service's sign-in in
// a web view, preloaded off screen.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/net/request.h"
#include "platform/ui/alert.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"

class WagerinWebViewController : public platform::ui::ViewController,
                                 public platform::ui::WebViewDelegate,
                                 public platform::ui::AlertViewDelegate {
public:
    // Constructors return the page; they are factories because the page
    // hands itself to its web view, alerts and button.
    static std::shared_ptr<WagerinWebViewController> init();
    static std::shared_ptr<WagerinWebViewController> initWithURL(const std::string& url, std::function<void()> onCancel);
    static std::shared_ptr<WagerinWebViewController> initWithURL(const std::string& url, std::function<void()> onCancel,
                                                                 bool showInternalCloseButton);
    ~WagerinWebViewController() override;

    // Properties.
    const std::function<void()>& onCancel() const { return onCancel_; }
    void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }
    const std::optional<std::string>& url() const { return url_; }
    void setUrl(const std::string& url);  // stores, then preloads
    bool showInternalCloseButton() const { return showInternalCloseButton_; }
    void setShowInternalCloseButton(bool show) { showInternalCloseButton_ = show; }
    std::shared_ptr<platform::ui::WebView> webView() const { return webView_; }
    void setWebView(std::shared_ptr<platform::ui::WebView> webView) { webView_ = std::move(webView); }
    std::shared_ptr<platform::ui::View> wagerinLoader() const { return wagerinLoader_; }
    void setWagerinLoader(std::shared_ptr<platform::ui::View> loader) { wagerinLoader_ = std::move(loader); }
    std::shared_ptr<platform::ui::ActivityIndicatorView> spinner() const { return spinner_; }
    void setSpinner(std::shared_ptr<platform::ui::ActivityIndicatorView> spinner) { spinner_ = std::move(spinner); }

    // Construction and layout.
    void preloadWebview();
    void addWebViewConstraints();
    void addCloseButtonConstraints();
    bool shouldAutorotate() override;
    unsigned supportedInterfaceOrientations() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // Loading, navigation and errors.
    void viewDidLoad() override;
    void resetView();
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void closeWindow();
    void webViewDidFinishLoad(platform::ui::WebView& webView) override;
    bool webViewShouldStartLoadWithRequest(platform::ui::WebView& webView, const platform::URLRequest& request,
                                           platform::ui::WebViewNavigationType navigationType) override;
    void webViewDidFailLoadWithError(platform::ui::WebView& webView, const platform::Error& error) override;
    void showErrorAlert(const platform::Error& error);
    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alertView, long buttonIndex) override;
    // The raw query parameters (not decoded; last occurrence wins).
    static std::map<std::string, std::string> paramsFromURL(const std::optional<platform::URL>& url);

    // State, readable by tests.
    bool finishedLoading() const { return finishedLoading_; }
    const std::optional<platform::Error>& errorLoading() const { return errorLoading_; }
    bool errorShown() const { return errorShown_; }
    std::shared_ptr<platform::ui::Button> closeButton() const { return closeButton_; }

    WagerinWebViewController() = default;  // use init()

private:
    // The page as a shared pointer; null while no shared pointer owns it.
    std::shared_ptr<WagerinWebViewController> self();
    // The views named in a layout, with the top layout guide when the
    // platform has one; `vertical` becomes `guided` then, `plain` otherwise.
    std::map<std::string, std::shared_ptr<platform::ui::LayoutItem>> layoutItems(
        const std::string& name, const std::shared_ptr<platform::ui::View>& view, std::string& vertical,
        const std::string& plain, const std::string& guided);

    bool finishedLoading_ = false;
    std::optional<platform::Error> errorLoading_;
    bool errorShown_ = false;
    std::shared_ptr<platform::ui::Button> closeButton_;
    std::function<void()> onCancel_;
    std::optional<std::string> url_;
    bool showInternalCloseButton_ = true;
    std::shared_ptr<platform::ui::WebView> webView_;
    std::shared_ptr<platform::ui::View> wagerinLoader_;
    std::shared_ptr<platform::ui::ActivityIndicatorView> spinner_;
};
