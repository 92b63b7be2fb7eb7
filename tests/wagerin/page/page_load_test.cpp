// The page with the real web view and the local service: finished loads,
// the slide, navigation decisions, load failures and their alert, closing.
#include <gtest/gtest.h>

#include "page_support.h"
#include "platform/core/main_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

using namespace platform::ui;
using namespace std::chrono_literals;
using page_test::service;
using page_test::waitFor;

// Kept character for character, two spaces after "Wagerin." included, because the tests compare
// the whole alert message for equality.
const std::string kDateMessage =
    "There was an issue connecting to Wagerin.  Please ensure that the time and date on this device are correct by "
    "going to Settings > General > Date & Time.";

// Built at each call, so WagerinWebDomain is read while a test runs and not while this file's own
// globals are being initialised.
std::string connectionMessage() {
    return "There was a problem connecting to " + WagerinWebDomain +
           " at this time. Make sure you are connected to the internet and then try again shortly.";
}

// Each test gets a fresh fixture, so cancels starts at 0 and handed starts empty. Pages are
// presented from root, cancel callbacks count into cancels, and myapp URLs that reach the
// application land in handed.
class PageLoad : public testing::Test {
protected:
    void SetUp() override {
        page_test::resetPlatform();
        // Handlers posted by one test may run in the next: they keep their own list.
        Application::sharedApplication().registerURLSchemeHandler(
            "myapp", [handed = handed](const platform::URL& url) { handed->push_back(url.absoluteString()); });
    }
    void TearDown() override {
        Application::sharedApplication().unregisterURLSchemeHandler("myapp");
        page_test::resetPlatform();
    }
    std::string page(const std::string& path) { return service().httpBase() + path; }
    // Waits on the main loop until the load has finished. The check is not fatal: after a timeout
    // the failure is recorded with the path and the page is still returned. The cancel callback
    // captures the fixture, so a close of this page counts in cancels.
    std::shared_ptr<WagerinWebViewController> loaded(const std::string& path) {
        auto p = WagerinWebViewController::initWithURL(page(path), [this] { ++cancels; });
        EXPECT_TRUE(waitFor([&] { return p->finishedLoading(); })) << path;
        return p;
    }
    // The URLs passed to the application since the last clear, as text and in order, so that a
    // test can compare them with a plain list.
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (const auto& u : Application::sharedApplication().openedURLs()) out.push_back(u.absoluteString());
        return out;
    }
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    // Shared with the registered handler, which copies the pointer. A handler that runs after this
    // fixture is gone still writes to a live list, and not to the next test's.
    std::shared_ptr<std::vector<std::string>> handed = std::make_shared<std::vector<std::string>>();
    int cancels = 0;
};

TEST_F(PageLoad, AFinishedLoadRevealsThePageAndThePageDecidesTheCloseButton) {
    struct Case {
        std::string path;
        bool buttonVisible;
    };
    // The button follows the length of the text the page gives, not its truth value: "0" and
    // "false" show it, while an empty text, null or a page that gives nothing leaves it hidden.
    const Case cases[] = {
        {"/pages/plain", false},
        {"/pages/close-button?value=v", true},
        {"/pages/close-button?value=0", true},       // "0": any text with a character
        {"/pages/close-button?value=false", true},   // "false" too
        {"/pages/close-button?value=%22%22", false}, // the empty text
        {"/pages/close-button?value=null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto p = loaded(c.path);
        EXPECT_FALSE(p->webView()->isHidden());
        EXPECT_FALSE(p->spinner()->isAnimating());
        EXPECT_EQ(!p->closeButton()->isHidden(), c.buttonVisible);
    }
}

// The overlay starts at y -20, moves down 10 points to -10, then goes up by its full height to
// -588. Hiding it is a separate, later step, so the final frame alone does not mean the slide is
// over.
TEST_F(PageLoad, TheOverlaySlidesAwayInTwoSteps) {
    auto p = WagerinWebViewController::initWithURL(page("/pages/plain"), nullptr);
    auto overlay = p->wagerinLoader();
    ASSERT_EQ(overlay->frame().y, -20);
    ASSERT_TRUE(waitFor([&] { return overlay->frame().y == -10; }));
    EXPECT_FALSE(overlay->isHidden());
    // Only a weak pointer is kept, to tell whether the pending slide still owns the page after the
    // test has let go of it. The overlay is held separately, so its frame stays readable.
    std::weak_ptr<WagerinWebViewController> weak = p;
    p.reset();  // the slide holds the page
    ASSERT_TRUE(waitFor([&] { return overlay->frame().y == -588; }, 5s));
    EXPECT_FALSE(overlay->isHidden());
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(waitFor([&] { return overlay->isHidden(); }, 5s));
    // At y -588 with a height of 588 the bottom edge lies at 0, just above the visible area.
    EXPECT_EQ(overlay->frame(), (Rect{0, -588, 320, 588}));
}

// The delegate method is called by hand while the first slide is under way, which gives two
// overlapping slides on one overlay. The end state must not depend on which of them finishes last.
TEST_F(PageLoad, ASecondFinishedLoadMidSlideSlidesAgainAndEndsHidden) {
    auto p = WagerinWebViewController::initWithURL(page("/pages/plain"), nullptr);
    auto overlay = p->wagerinLoader();
    ASSERT_TRUE(waitFor([&] { return overlay->frame().y == -10; }));
    p->resetView();  // y 0: the second slide's first step moves it up to -10
    p->webViewDidFinishLoad(*p->webView());
    // Checked without running the main loop in between, so the first step must take effect inside
    // the call itself.
    EXPECT_EQ(overlay->frame().y, -10);
    ASSERT_TRUE(waitFor([&] { return overlay->isHidden(); }, 5s));
    platform::runMainLoopFor(500ms);  // both slides have ended
    EXPECT_TRUE(overlay->isHidden());
    EXPECT_EQ(overlay->frame().y, -588);

    // Once hidden, a later load moves nothing.
    p->resetView();
    // resetView puts the overlay at y 0 without showing it again. A finished load that finds it
    // hidden starts no slide, so y is still 0 after the wait.
    p->webViewDidFinishLoad(*p->webView());
    platform::runMainLoopFor(500ms);
    EXPECT_EQ(overlay->frame().y, 0);
    EXPECT_TRUE(overlay->isHidden());
}

// Each row has exactly one outcome: the web view loads the URL, the page closes and cancels, or
// the URL goes to the application. Only the first returns true to the web view.
TEST_F(PageLoad, NavigationDecisions) {
    struct Case {
        std::string url;
        bool load;
        bool close;
        bool handedOn;
    };
    // A lower-case http or https URL loads before its query is looked at, so action=close has no
    // effect there. Elsewhere action=close closes, as does error_description=user_close when an
    // error parameter is present, even an empty one. Values are compared undecoded and with case,
    // so user%5Fclose and Close are handed on.
    const Case cases[] = {
        {"http://127.0.0.1/pages/plain", true, false, false},
        {"https://127.0.0.1/pages/plain?action=close", true, false, false},
        {"HTTP://127.0.0.1/pages/plain", false, false, true},  // case-sensitive: another scheme
        {"HTTPS://127.0.0.1/?action=close", false, true, false},
        {"myapp://authorize?action=close", false, true, false},
        {"myapp://authorize?state=s&error=&error_description=user_close", false, true, false},
        {"myapp://authorize?error=access_denied&error_description=user_close", false, true, false},
        {"myapp://authorize?error_description=user_close", false, false, true},
        {"myapp://authorize?error=access_denied&error_description=user%5Fclose", false, false, true},
        {"myapp://authorize?action=Close", false, false, true},
        {"myapp://authorize?code=abc&state=s", false, false, true},
        {"wagerin-ios://authorize", false, false, true},  // no app for it: handed on all the same
    };
    auto p = WagerinWebViewController::initWithURL(page("/pages/plain"), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Application::sharedApplication().clearOpenedURLs();
        // Presented anew for each row, since a closing row has dismissed the page. The list of
        // opened URLs is cleared for the same reason: a row must see only its own effects.
        root->presentViewController(p, false, nullptr);
        int closes = 0;
        // Set in each row because a close uses the callback up, and because it refers to this
        // round's counter.
        p->setOnCancel([&] { ++closes; });
        auto url = platform::URL::URLWithString(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(p->webViewShouldStartLoadWithRequest(*p->webView(), platform::URLRequest(*url),
                                                       WebViewNavigationTypeLinkClicked),
                  c.load);
        EXPECT_EQ(closes, c.close ? 1 : 0);
        EXPECT_EQ(root->presentedViewController() == nullptr, c.close);
        // The URL must arrive unchanged, with its original case and escapes.
        EXPECT_EQ(opened(), c.handedOn ? std::vector<std::string>{c.url} : std::vector<std::string>{});
        root->dismissViewControllerAnimated(false, nullptr);
    }
}

TEST_F(PageLoad, ThePagesOwnNavigationsAreDecidedToo) {
    // A script-driven redirect with a code: handed to the app, refused, the
    // page stays presented.
    auto p = WagerinWebViewController::initWithURL(page("/pages/navigate?to=myapp%3A%2F%2Fauthorize%3Fcode%3Dabc"),
                                                   [this] { ++cancels; });
    root->presentViewController(p, false, nullptr);
    ASSERT_TRUE(waitFor([&] { return !handed->empty(); }));
    EXPECT_EQ(*handed, (std::vector<std::string>{"myapp://authorize?code=abc"}));
    EXPECT_EQ(root->presentedViewController(), p);
    EXPECT_EQ(cancels, 0);

    // A link the player follows to the close address: dismissed, cancelled once.
    auto q = WagerinWebViewController::initWithURL(
        page("/pages/link?to=myapp%3A%2F%2Fauthorize%3Ferror%3Daccess_denied%26error_description%3Duser_close"),
        [this] { ++cancels; });
    ASSERT_TRUE(waitFor([&] { return q->finishedLoading(); }));
    // The first page is still presented, so it has to go before root can present the second.
    root->dismissViewControllerAnimated(false, nullptr);
    root->presentViewController(q, false, nullptr);
    ASSERT_TRUE(q->webView()->followLink("go"));
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // Still the one URL from the redirect: a close address is acted on by the page and not handed
    // to the application.
    EXPECT_EQ(handed->size(), 1u);
}

TEST(ParamsFromURL, RawPairsLastOccurrenceWins) {
    using Params = std::map<std::string, std::string>;
    // A piece is split at "=" and its first two parts become key and value. "a=1=2" gives a and
    // "1", the rest being ignored; "b==3" gives b and an empty value, because nothing stands
    // between the two signs. An empty key is kept, and the fragment after "#" is not part of the
    // query.
    const std::pair<std::string, Params> cases[] = {
        {"myapp://cb?code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
        {"myapp://cb?a=1&a=2", {{"a", "2"}}},
        {"myapp://cb?flag&a=1", {{"a", "1"}}},            // no "=": skipped
        {"myapp://cb?a=%20b+c", {{"a", "%20b+c"}}},       // not decoded
        {"myapp://cb?a=1=2&b==3", {{"a", "1"}, {"b", ""}}},  // up to the second "="
        {"myapp://cb?=v&e=", {{"", "v"}, {"e", ""}}},
        {"myapp://cb?a=1#f=2", {{"a", "1"}}},
        {"myapp://cb?", {}},
        {"myapp://cb", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(WagerinWebViewController::paramsFromURL(platform::URL::URLWithString(text)), expected) << text;
    }
    // A URL that could not be parsed counts as one without parameters, so callers need no check of
    // their own.
    EXPECT_TRUE(WagerinWebViewController::paramsFromURL(std::nullopt).empty());
}

// A failure off screen is only stored. Presenting the page turns it into an alert, and tapping the
// button closes the page through the same cancel callback as any other close.
TEST_F(PageLoad, ARealLoadFailureIsShownAtTheNextAppearanceAndEndsAsACancel) {
    struct Case {
        std::string url;
        std::string message;
    };
    // The failed certificate check gives the date message, the refused connection the general one.
    const Case cases[] = {
        {service().untrustedHttpsBase() + "/pages/plain", kDateMessage},
        {page_test::refusedURL(), connectionMessage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        cancels = 0;
        auto p = WagerinWebViewController::initWithURL(c.url, [this] { ++cancels; });
        ASSERT_TRUE(waitFor([&] { return p->errorLoading().has_value(); }));
        EXPECT_EQ(p->errorLoading()->domain, platform::kURLErrorDomain);
        EXPECT_TRUE(AlertView::visibleAlerts().empty());  // nothing shown off screen

        root->presentViewController(p, false, nullptr);
        // Read straight after the presentation without running the main loop, so the alert must be
        // up by the time the unanimated call returns.
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), "Error connecting to Wagerin");
        EXPECT_EQ(alerts[0]->message(), c.message);
        EXPECT_EQ(alerts[0]->buttonTitles(), (std::vector<std::string>{"Ok"}));
        EXPECT_EQ(alerts[0]->cancelButtonIndex(), 0);
        EXPECT_TRUE(p->errorShown());
        // Showing the alert also removes the web view and clears the stored error, which leaves
        // the page ready to load again at a later appearance.
        EXPECT_EQ(p->webView(), nullptr);
        EXPECT_EQ(p->view()->subviews().size(), 2u);  // the overlay and the button
        EXPECT_FALSE(p->finishedLoading());
        EXPECT_FALSE(p->errorLoading());

        alerts[0]->tapButtonAtIndex(0);
        ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
        EXPECT_FALSE(p->errorShown());
        EXPECT_EQ(root->presentedViewController(), nullptr);
        ASSERT_TRUE(waitFor([&] { return p->presentingViewController() == nullptr; }));
        platform::runMainLoopFor(400ms);  // the animated dismissal ends
    }
}

TEST_F(PageLoad, ErrorsOfOtherKindsShowTheConnectionMessage) {
    auto p = WagerinWebViewController::init();
    // Each error misses part of what the date message needs: the first has the trust key in
    // another domain, the second has the URL domain and a certificate code but no key, the third
    // has neither.
    const platform::Error errors[] = {
        {"WagerinAuthorization", -1, {{platform::kURLErrorFailingURLPeerTrustErrorKey, "trust"}}},
        {platform::kURLErrorDomain, platform::URLErrorServerCertificateUntrusted},  // no trust key
        {"NSCocoaErrorDomain", 260},
    };
    for (const auto& e : errors) {
        // Removes the previous round's alert without running its button handling, so that the
        // count below is this round's alone.
        AlertView::dismissAllWithoutCallbacks();
        p->showErrorAlert(e);
        ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
        EXPECT_EQ(AlertView::visibleAlerts()[0]->message(), connectionMessage()) << e.domain;
    }
}

TEST_F(PageLoad, TheLatestErrorWaitsAndAnErrorWhileTheAlertIsUpIsDropped) {
    auto p = WagerinWebViewController::initWithURL(page("/pages/plain"), [this] { ++cancels; });
    // Taken before the page is presented, because webView() is null once the alert is up and the
    // later failure call still needs a web view to pass.
    auto web = p->webView();
    // Two failures before the page appears: the second replaces the first, so the single alert
    // carries the date message and not the connection one.
    p->webViewDidFailLoadWithError(*web, {platform::kURLErrorDomain, platform::URLErrorTimedOut});
    p->webViewDidFailLoadWithError(*web, {platform::kURLErrorDomain, platform::URLErrorServerCertificateUntrusted,
                                          {{platform::kURLErrorFailingURLPeerTrustErrorKey, "trust"}}});
    root->presentViewController(p, false, nullptr);
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlerts()[0]->message(), kDateMessage);

    p->webViewDidFailLoadWithError(*web, {platform::kURLErrorDomain, platform::URLErrorTimedOut});
    EXPECT_FALSE(p->errorLoading());  // dropped while the alert is up
    AlertView::visibleAlerts()[0]->tapButtonAtIndex(0);
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    // Gives a wrongly kept error time to show itself as a second alert or a second cancel.
    platform::runMainLoopFor(400ms);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
}

TEST_F(PageLoad, PresentingAgainAfterAnErrorLoadsAfreshInANewWebView) {
    const std::string path = "/pages/plain?again=1";
    auto p = WagerinWebViewController::initWithURL(page_test::refusedURL(), [this] { ++cancels; });
    ASSERT_TRUE(waitFor([&] { return p->errorLoading().has_value(); }));
    root->presentViewController(p, false, nullptr);
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    // Noted before the page closes, to check that presenting it again leaves the overlay's hidden
    // state as it was.
    bool overlayHidden = p->wagerinLoader()->isHidden();
    AlertView::visibleAlerts()[0]->tapButtonAtIndex(0);
    ASSERT_TRUE(waitFor([&] { return cancels == 1 && !p->presentingViewController(); }));
    platform::runMainLoopFor(400ms);

    // The next appearance loads the page's address again, in a new web view.
    EXPECT_EQ(p->webView(), nullptr);
    root->presentViewController(p, false, nullptr);
    ASSERT_NE(p->webView(), nullptr);
    // First in the subview list means drawn at the back, so the new web view must go in behind the
    // overlay and the button.
    EXPECT_EQ(p->view()->subviews().front(), p->webView());
    EXPECT_EQ(p->wagerinLoader()->isHidden(), overlayHidden);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 0u);
    ASSERT_TRUE(waitFor([&] { return p->errorLoading().has_value() || p->finishedLoading(); }));
    // The address still refuses connections, so the second load fails too. The page is already on
    // screen this time, and the error stays stored without an alert.
    EXPECT_EQ(p->errorLoading()->code, platform::URLErrorCannotConnectToHost);

    // Presenting a page whose earlier load succeeded reloads nothing.
    auto ok = loaded(path);
    auto web = ok->webView();
    root->dismissViewControllerAnimated(false, nullptr);
    root->presentViewController(ok, false, nullptr);
    EXPECT_EQ(ok->webView(), web);
}

// A close uses up the cancel callback, so a second closeWindow on the same page finds none to run.
TEST_F(PageLoad, CloseWindowDismissesAndCancelsOnce) {
    auto p = WagerinWebViewController::initWithURL(page("/pages/plain"), [this] { ++cancels; });
    root->presentViewController(p, false, nullptr);
    p->closeWindow();
    p->closeWindow();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Not presented: nothing to dismiss, the callback still runs.
    auto q = WagerinWebViewController::initWithURL(page("/pages/plain"), [this] { ++cancels; });
    q->closeWindow();
    EXPECT_EQ(cancels, 2);

    // A callback may set the next callback, or drop the last owner of the page.
    int next = 0;
    // The first close runs the outer callback, which installs the inner one; the second close runs
    // that, and next becomes 1. This works only if closeWindow lets go of the old callback before
    // calling it, as clearing it afterwards would erase the new one.
    q->setOnCancel([&] { q->setOnCancel([&] { ++next; }); });
    q->closeWindow();
    q->closeWindow();
    EXPECT_EQ(next, 1);
    std::weak_ptr<WagerinWebViewController> weak = q;
    q->setOnCancel([&] { q.reset(); });
    // The temporary from lock() keeps the page alive while its callback resets q. It ends with
    // this statement, so the page is gone at the next check.
    weak.lock()->closeWindow();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
