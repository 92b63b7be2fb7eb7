// The authorization page: the service's sign-in in a web view, preloaded
// off screen under a loader overlay, with a native close button.
#include "wagerin/WagerinWebViewController.h"

#include "platform/core/exception.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"
#include "wagerin/WagerinBundle.h"
#include "wagerin/WagerinSettings.h"

using namespace platform::ui;

namespace {

constexpr double kSlideStepDuration = 0.2;  // seconds, each of the two steps

// Cuts at each separator and keeps empty pieces: "a&&b" gives "a", "", "b", and an empty text
// gives one empty piece. The result therefore has at least one element, so callers may read index
// 0 without a check.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// ---- Construction ---------------------------------------------------------

std::shared_ptr<WagerinWebViewController> WagerinWebViewController::init() {
    return std::make_shared<WagerinWebViewController>();
}

std::shared_ptr<WagerinWebViewController> WagerinWebViewController::initWithURL(const std::string& url,
                                                                                std::function<void()> onCancel) {
    auto page = init();
    page->setUrl(url);
    page->setOnCancel(std::move(onCancel));
    return page;
}

std::shared_ptr<WagerinWebViewController> WagerinWebViewController::initWithURL(const std::string& url,
                                                                                std::function<void()> onCancel,
                                                                                bool showInternalCloseButton) {
    auto page = init();
    // The flag has to be set before setUrl, which preloads at once and reads the flag to choose
    // the address. Set afterwards, it would affect only the next preload.
    page->setShowInternalCloseButton(showInternalCloseButton);
    page->setUrl(url);
    page->setOnCancel(std::move(onCancel));
    return page;
}

WagerinWebViewController::~WagerinWebViewController() {
    // A web view that outlives the page must not call back into it.
    if (webView_) webView_->setDelegate({});
}

// Yields null when no shared pointer owns the page, which includes the time its destructor runs,
// so callers that need the page to live on must test the result.
std::shared_ptr<WagerinWebViewController> WagerinWebViewController::self() {
    return std::static_pointer_cast<WagerinWebViewController>(weak_from_this().lock());
}

void WagerinWebViewController::setUrl(const std::string& url) {
    url_ = url;
    preloadWebview();
}

// ---- Preload and layout ---------------------------------------------------

void WagerinWebViewController::preloadWebview() {
    auto page = self();
    std::optional<platform::URL> address;
    if (url_) {
        auto parsed = platform::URL::URLWithString(*url_);
        if (parsed && showInternalCloseButton_) {
            const char* separator = parsed->query() && !parsed->query()->empty() ? "&" : "?";
            address = platform::URL::URLWithString(*url_ + separator + "link_back_to_game=true");
        } else {
            address = parsed;
        }
    }

    // The web view and button of an earlier preload go: only the newest
    // load may reveal the page or decide the button.
    if (webView_) {
        webView_->setDelegate({});
        webView_->stopLoading();
        webView_->removeFromSuperview();
    }
    if (closeButton_) closeButton_->removeFromSuperview();

    auto root = view();  // builds the root view and its overlay on first use
    webView_ = WebView::create({0, 0, root->frame().width, root->frame().height});
    if (address) webView_->loadRequest(platform::URLRequest(*address));
    webView_->setHidden(true);
    webView_->setDelegate(std::weak_ptr<WebViewDelegate>(page));
    // Index 0 places the web view beneath the loader overlay, which covers it until the first
    // finished load slides the overlay away. It must be in the root before the next call, because
    // the constraints added there tie it to the root.
    root->insertSubviewAtIndex(webView_, 0);
    addWebViewConstraints();

    closeButton_ = Button::buttonWithType(ButtonTypeCustom);
    closeButton_->setTitle("\u00d7", ControlStateNormal);
    closeButton_->setTitleColor(Color::redColor(), ControlStateNormal);
    closeButton_->titleLabel()->setFont(Font::boldSystemFontOfSize(32));
    // The page owns the button and the button owns this action, so capturing the page strongly
    // would form a cycle and neither would be released.
    std::weak_ptr<WagerinWebViewController> weakPage = page;
    closeButton_->addTarget(
        std::weak_ptr<void>(page), "closeWindow",
        [weakPage] {
            if (auto p = weakPage.lock()) p->closeWindow();
        },
        ControlEventTouchUpInside);
    // Added after the overlay, so the button lies on top of it and the user can leave while the
    // page is still loading.
    root->addSubview(closeButton_);
    addCloseButtonConstraints();

    // An address that is no URL can never load: it fails like a load would,
    // and the error is shown when the page comes on screen.
    if (!address) {
        // The address may also be missing because no URL was set, as on a page from init() that is
        // shown directly; the failing URL is then reported as an empty text.
        platform::Error error(platform::kURLErrorDomain, platform::URLErrorBadURL,
                              {{platform::kLocalizedDescriptionKey, "unsupported URL"},
                               {platform::kURLErrorFailingURLStringKey, url_.value_or("")}});
        webViewDidFailLoadWithError(*webView_, error);
    }
}

// Chooses between two vertical formats and collects the views they name. The plain format is
// stored first, so it stays in force when the guide is null or asking for it throws. The name
// passed in must match the bracketed name in both formats, since the layout looks views up by it.
std::map<std::string, std::shared_ptr<LayoutItem>> WagerinWebViewController::layoutItems(
    const std::string& name, const std::shared_ptr<View>& view, std::string& vertical, const std::string& plain,
    const std::string& guided) {
    std::map<std::string, std::shared_ptr<LayoutItem>> views{{name, view}};
    vertical = plain;
    try {
        if (auto guide = topLayoutGuide()) {
            vertical = guided;
            views["topGuide"] = guide;
        }
    } catch (const platform::Exception&) {
        // No top layout guide on this platform: lay out from the top edge.
    }
    return views;
}

// Pins the web view to the root's edges, below the top guide if there is one. A platform that
// rejects the constraint switch by throwing gets a fixed frame with flexible width and height
// instead, and the early return keeps constraints from being added there.
void WagerinWebViewController::addWebViewConstraints() {
    auto root = view();
    try {
        webView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    } catch (const platform::Exception&) {
        webView_->setFrame({0, 0, root->frame().width, root->frame().height});
        webView_->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
        return;
    }
    std::string vertical;
    auto views = layoutItems("webView", webView_, vertical, "V:|[webView]|", "V:[topGuide][webView]|");
    root->addConstraints(LayoutConstraint::constraintsWithVisualFormat(vertical, 0, {}, views));
    root->addConstraints(LayoutConstraint::constraintsWithVisualFormat("H:|[webView]|", 0, {}, views));
}

void WagerinWebViewController::addCloseButtonConstraints() {
    auto root = view();
    try {
        closeButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    } catch (const platform::Exception&) {
        // Matches the constrained position: in a root 320 wide, x is 285 and the button ends at
        // 315, leaving the same 5 points at the right. The flexible left and bottom margins hold
        // it in the top right corner when the root is resized.
        closeButton_->setFrame({root->frame().width - 35, 5, 30, 30});
        closeButton_->setAutoresizingMask(ViewAutoresizingFlexibleLeftMargin | ViewAutoresizingFlexibleBottomMargin);
        return;
    }
    std::string vertical;
    auto views = layoutItems("_closeButton", closeButton_, vertical, "V:|-5-[_closeButton(30)]",
                             "V:[topGuide]-5-[_closeButton(30)]");
    root->addConstraints(LayoutConstraint::constraintsWithVisualFormat(vertical, 0, {}, views));
    root->addConstraints(LayoutConstraint::constraintsWithVisualFormat("H:[_closeButton(30)]-5-|", 0, {}, views));
}

bool WagerinWebViewController::shouldAutorotate() { return isPad(); }

unsigned WagerinWebViewController::supportedInterfaceOrientations() {
    return isPad() ? InterfaceOrientationMaskPortrait | InterfaceOrientationMaskLandscapeRight |
                         InterfaceOrientationMaskLandscapeLeft
                   : InterfaceOrientationMaskPortrait;
}

bool WagerinWebViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return isPad() || orientation == InterfaceOrientationPortrait;
}

// ---- Overlay and appearance -----------------------------------------------

void WagerinWebViewController::viewDidLoad() {
    auto root = view();
    // The preload can build this view before it is ever shown, so the root takes the screen's size
    // here. The overlay below and the web view in preloadWebview both copy their size from it.
    root->setFrame(Screen::mainScreen().bounds());
    ViewController::viewDidLoad();

    Rect frame = root->frame();
    // Starts 20 points above the root and is 20 taller, so the bottom edges meet: a root 480 high
    // gets an overlay from -20 to 480.
    auto overlay = View::create({0, -20, frame.width, frame.height + 20});
    wagerinLoader_ = overlay;
    // Blue above 1 is the colour's own value, kept as it is.
    overlay->setBackgroundColor(Color::colorWithRed(0.93333334, 0.95294118, 1.3643137, 1.0));
    overlay->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
    root->addSubview(overlay);

    const unsigned margins = ViewAutoresizingFlexibleLeftMargin | ViewAutoresizingFlexibleRightMargin |
                             ViewAutoresizingFlexibleTopMargin | ViewAutoresizingFlexibleBottomMargin;
    auto logo = std::make_shared<ImageView>(WagerinBundle::frameworkImageNamed("wagerin_player.png"),
                                            Rect{0, 0, 300, 63});
    // The 20 makes up for the overlay's raised top. With an overlay 500 high the logo's centre is
    // at 270 inside it, which is 250 in the root.
    logo->setCenter({overlay->frame().width / 2, overlay->frame().height / 2 + 20});
    logo->setAutoresizingMask(margins);
    overlay->addSubview(logo);

    spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyleGray);
    spinner_->setFrame({0, logo->frame().y + logo->frame().height + 20, 40, 40});
    // Only the horizontal centre changes; the vertical one is read back from the frame just set,
    // which keeps the spinner 20 points under the logo.
    spinner_->setCenter({overlay->frame().width / 2, spinner_->center().y});
    spinner_->startAnimating();
    overlay->addSubview(spinner_);
    spinner_->setAutoresizingMask(margins);

    // If a load has already finished when the view is built, the overlay starts hidden, as it
    // would otherwise cover a page that is ready.
    overlay->setHidden(finishedLoading_);
}

// Moves the overlay to the root's top edge and leaves its size alone; before viewDidLoad has made
// an overlay there is nothing to move.
void WagerinWebViewController::resetView() {
    if (!wagerinLoader_) return;
    Rect frame = wagerinLoader_->frame();
    frame.y = 0;
    wagerinLoader_->setFrame(frame);
}

void WagerinWebViewController::viewWillAppear(bool /*animated*/) {
    // showErrorAlert drops the web view but leaves the URL stored, so showing the page again after
    // a failure starts a fresh load. A page preloaded by setUrl keeps the load it has.
    if (!webView_) preloadWebview();
}

void WagerinWebViewController::viewDidAppear(bool /*animated*/) {
    if (errorLoading_) {
        // Copied because showErrorAlert takes a reference and clears errorLoading_ before it
        // returns.
        platform::Error error = *errorLoading_;
        showErrorAlert(error);
    }
}

// The common exit for the close button, a closing link and the error alert, so the cancel callback
// runs in all three cases. Dismissal is requested first, then the callback is called. A second
// call finds no callback and only asks for dismissal again.
void WagerinWebViewController::closeWindow() {
    auto keepAlive = self();  // the cancel callback may release the page
    if (auto presenter = presentingViewController()) presenter->dismissViewControllerAnimated(true, nullptr);
    // Cleared before the call: a callback that sets a new one keeps it.
    auto cancel = std::move(onCancel_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly; this is
    // what keeps the callback from running twice.
    onCancel_ = nullptr;
    if (cancel) cancel();
}

// ---- Web view delegate ----------------------------------------------------

void WagerinWebViewController::webViewDidFinishLoad(WebView& /*webView*/) {
    auto page = self();  // evaluating the script runs the main loop
    if (webView_) webView_->setHidden(false);
    if (spinner_) spinner_->stopAnimating();
    finishedLoading_ = true;

    std::string closeButtonValue;
    // The local pointer keeps this web view alive during the script, since work run by the main
    // loop may replace or drop webView_. The button is tested again afterwards for the same
    // reason.
    if (auto web = webView_) closeButtonValue = web->stringByEvaluatingJavaScriptFromString("window.overlay_close_button");
    // The loaded page decides: any non-empty value of its variable shows the native button, and an
    // empty result hides it.
    if (closeButton_) closeButton_->setHidden(closeButtonValue.empty());

    // The slide ends by hiding the overlay, so a finish that comes after it, for instance when the
    // user follows a link, stops here and does not animate again.
    if (!wagerinLoader_ || wagerinLoader_->isHidden() || !page) return;
    // Two steps: a short move to y -10, then up by the overlay's height
    // until its bottom edge meets the top; each step holds the page.
    animateWithDuration(
        kSlideStepDuration,
        [page] {
            if (auto loader = page->wagerinLoader_) {
                Rect frame = loader->frame();
                // From the starting position of -20 this is a dip of 10 points downwards before
                // the overlay leaves upwards.
                frame.y = -10;
                loader->setFrame(frame);
            }
        },
        [page](bool /*finished*/) {
            animateWithDuration(
                kSlideStepDuration,
                [page] {
                    if (auto loader = page->wagerinLoader_) {
                        Rect frame = loader->frame();
                        frame.y = -frame.height;
                        loader->setFrame(frame);
                    }
                },
                [page](bool /*finished*/) {
                    if (auto loader = page->wagerinLoader_) loader->setHidden(true);
                });
        });
}

bool WagerinWebViewController::webViewShouldStartLoadWithRequest(WebView& /*webView*/,
                                                                  const platform::URLRequest& request,
                                                                  WebViewNavigationType /*navigationType*/) {
    const platform::URL& url = request.url();
    auto params = paramsFromURL(url);
    if (url.scheme() && (*url.scheme() == "http" || *url.scheme() == "https")) return true;

    // A null value asks only whether the key is present, which is how any error code counts.
    auto has = [&](const char* key, const char* value) {
        auto it = params.find(key);
        return it != params.end() && (!value || it->second == value);
    };
    bool close = has("action", "close") || (has("error", nullptr) && has("error_description", "user_close"));
    if (close) {
        closeWindow();
    } else {
        Application::sharedApplication().openURL(url);
    }
    return false;
}

std::map<std::string, std::string> WagerinWebViewController::paramsFromURL(const std::optional<platform::URL>& url) {
    std::map<std::string, std::string> params;
    if (!url || !url->query()) return params;
    for (const auto& piece : split(*url->query(), '&')) {
        auto parts = split(piece, '=');
        // A piece without "=" is skipped, so "a=1&b&a=2" gives just a = "2". A piece such as
        // "error=" is kept with an empty value and still counts as present.
        if (parts.size() >= 2) params[parts[0]] = parts[1];
    }
    return params;
}

// ---- Load failures --------------------------------------------------------

void WagerinWebViewController::webViewDidFailLoadWithError(WebView& /*webView*/, const platform::Error& error) {
    // Normally the error is only stored, for viewDidAppear to show. While an alert is up, a
    // further failure is discarded so that it cannot raise a second alert for the same visit.
    if (errorShown_) {
        errorLoading_.reset();
    } else {
        errorLoading_ = error;
    }
}

void WagerinWebViewController::showErrorAlert(const platform::Error& error) {
    errorShown_ = true;
    const auto& info = error.userInfo;
    // The order of the tests matters: the details must be an object that contains the key before
    // it is read, because indexing a const JSON object with a missing key is undefined. A null
    // entry counts as no trust error.
    bool untrusted = error.domain == platform::kURLErrorDomain && info.is_object() &&
                     info.contains(platform::kURLErrorFailingURLPeerTrustErrorKey) &&
                     !info[platform::kURLErrorFailingURLPeerTrustErrorKey].is_null();
    std::string message =
        untrusted ? "There was an issue connecting to Wagerin.  Please ensure that the time and date on this device "
                    "are correct by going to Settings > General > Date & Time."
                  : "There was a problem connecting to " + WagerinWebDomain +
                        " at this time. Make sure you are connected to the internet and then try again shortly.";
    auto alert = AlertView::create("Error connecting to Wagerin", message,
                                   std::weak_ptr<AlertViewDelegate>(self()), "Ok", {});
    alert->show();

    if (webView_) {
        // The delegate is detached first so that late callbacks from the dropped view cannot reach
        // the page. Leaving webView_ null is the signal viewWillAppear uses to load again.
        webView_->setDelegate({});
        webView_->removeFromSuperview();
        webView_.reset();
    }
    finishedLoading_ = false;
    errorLoading_.reset();
}

void WagerinWebViewController::alertViewClickedButtonAtIndex(AlertView& /*alertView*/, long /*buttonIndex*/) {
    // Cleared before closing, because the cancel callback may start a new load whose failure has
    // to be recorded. Through closeWindow, a failed connection reaches the owner as a cancel.
    errorShown_ = false;
    closeWindow();
}
