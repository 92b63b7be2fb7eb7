// The page as an object: construction, preload, layout and its fallbacks,
// rotation, the overlay, and the bundle's images.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "page_support.h"
#include "platform/ui/screen.h"
#include "wagerin/WagerinBundle.h"
#include "wagerin/WagerinWebViewController.h"

// Exercises the web page controller directly, without an authorization around it, together with
// the image lookup in the bundle. Most tests change shared platform state such as the screen, the
// device or the feature switches, then build a page and read back its views. That state must be
// set before the page's view is built, because the layout is chosen at that point. The bundle
// lookup is remembered for the life of a process, so its failure is tested by running this program
// again as a child, which is given a copy of this environment.
extern char** environ;

namespace {

using namespace platform::ui;
using page_test::service;
using page_test::waitFor;
using A = LayoutAttribute;

// Resets the platform on both sides of every test, because screen, device and feature settings
// belong to the process and would otherwise leak into the next test.
class Page : public testing::Test {
protected:
    void SetUp() override { page_test::resetPlatform(); }
    void TearDown() override { page_test::resetPlatform(); }
    std::string plain() { return service().httpBase() + "/pages/plain"; }
};

TEST_F(Page, InitBuildsNoViewAndLoadsNothing) {
    auto page = WagerinWebViewController::init();
    // Checked again at the end, which shows that neither the getters nor resetView() build the
    // view as a side effect.
    EXPECT_FALSE(page->isViewLoaded());
    EXPECT_EQ(page->webView(), nullptr);
    EXPECT_EQ(page->closeButton(), nullptr);
    EXPECT_EQ(page->wagerinLoader(), nullptr);
    EXPECT_FALSE(page->finishedLoading());
    EXPECT_FALSE(page->errorShown());
    EXPECT_FALSE(page->errorLoading());
    EXPECT_TRUE(page->showInternalCloseButton());
    page->resetView();  // no overlay yet: nothing happens
    EXPECT_FALSE(page->isViewLoaded());
}

TEST_F(Page, FirstPreloadPutsAHiddenWebViewBeneathTheOverlayAndTheButtonOnTop) {
    auto page = WagerinWebViewController::init();
    page->setUrl(plain());
    ASSERT_TRUE(page->isViewLoaded());
    const auto& subviews = page->view()->subviews();
    // Subviews are listed from back to front, so the order checked here is also the stacking: web
    // view, overlay, button. The button has to be last to stay usable while the overlay covers the
    // page.
    ASSERT_EQ(subviews.size(), 3u);
    EXPECT_EQ(subviews[0], page->webView());
    EXPECT_EQ(subviews[1], page->wagerinLoader());
    EXPECT_EQ(subviews[2], page->closeButton());
    EXPECT_TRUE(page->webView()->isHidden());
    EXPECT_EQ(page->webView()->frame(), (Rect{0, 0, 320, 568}));
    // The cast gives both sides the delegate's type, so the comparison is between pointers to the
    // same object.
    EXPECT_EQ(page->webView()->delegate(), std::static_pointer_cast<WebViewDelegate>(page));
    EXPECT_EQ(page->url(), plain());

    auto button = page->closeButton();
    EXPECT_EQ(button->buttonType(), ButtonTypeCustom);
    EXPECT_EQ(button->titleForState(ControlStateNormal), "\u00d7");
    EXPECT_EQ(button->titleColorForState(ControlStateNormal), Color::redColor());
    EXPECT_EQ(button->titleLabel()->font(), Font::boldSystemFontOfSize(32));
    ASSERT_EQ(button->targetActions().size(), 1u);
    EXPECT_EQ(button->targetActions()[0].actionName, "closeWindow");
    // 64 is the bit for a touch released inside the control, the event that is sent below.
    EXPECT_EQ(button->targetActions()[0].events, 64u);

    int cancels = 0;
    page->setOnCancel([&] { ++cancels; });
    button->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(cancels, 1);
}

TEST_F(Page, EachPreloadReplacesTheWebViewAndTheButton) {
    auto page = WagerinWebViewController::initWithURL(plain(), nullptr);
    auto firstWeb = page->webView();
    auto firstButton = page->closeButton();
    // The address is not compared with the current one, so setting it again is a way to reload the
    // page from scratch.
    page->setUrl(plain());  // the same address preloads again
    EXPECT_NE(page->webView(), firstWeb);
    EXPECT_NE(page->closeButton(), firstButton);
    // The old web view loses its delegate, so events from a load it still has running cannot reach
    // the page.
    EXPECT_EQ(firstWeb->delegate(), nullptr);
    const auto& subviews = page->view()->subviews();
    // Still three, so the old web view and button were removed and not just covered by new ones.
    ASSERT_EQ(subviews.size(), 3u);
    EXPECT_EQ(subviews[0], page->webView());
    EXPECT_EQ(subviews[2], page->closeButton());
}

TEST_F(Page, TheAddressGetsTheLinkBackParameterWithTheRightSeparator) {
    struct Case {
        std::string suffix;
        bool showInternalCloseButton;
        std::string expectedQuery;
    };
    const Case cases[] = {
        {"/pages/plain?case=1", true, "case=1&link_back_to_game=true"},
        {"/pages/plain", true, "link_back_to_game=true"},
        {"/pages/plain?", true, "?link_back_to_game=true"},  // an empty query takes "?" again
        {"/pages/plain?case=4", false, "case=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        // Cleared for each case, so the first recorded request is the one made by this case's
        // page.
        service().clearRequests();
        auto page = WagerinWebViewController::initWithURL(service().httpBase() + c.suffix, nullptr,
                                                          c.showInternalCloseButton);
        ASSERT_TRUE(waitFor([&] { return !service().requestsTo("/pages/plain").empty(); }));
        EXPECT_EQ(service().requestsTo("/pages/plain")[0].rawQuery, c.expectedQuery);
        EXPECT_EQ(page->url(), service().httpBase() + c.suffix);  // kept without the parameter
    }

    // The flag is read by the next preload only.
    service().clearRequests();
    auto page = WagerinWebViewController::initWithURL(service().httpBase() + "/pages/plain?n=1", nullptr, false);
    // The first request must have arrived before the next preload replaces its web view, or it
    // might never be sent.
    ASSERT_TRUE(waitFor([&] { return !service().requestsTo("/pages/plain").empty(); }));
    page->setShowInternalCloseButton(true);
    page->setUrl(service().httpBase() + "/pages/plain?n=2");
    auto queries = [] {
        std::vector<std::string> out;
        for (const auto& r : service().requestsTo("/pages/plain")) out.push_back(r.rawQuery);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return queries().size() == 2; }));
    auto sent = queries();
    // Sorted so that the check does not depend on the order in which the requests were recorded.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"n=1", "n=2&link_back_to_game=true"}));
}

TEST_F(Page, AnAddressThatIsNoURLFailsLikeALoad) {
    int cancels = 0;
    auto root = std::make_shared<ViewController>();
    auto page = WagerinWebViewController::initWithURL("not a url", [&] { ++cancels; });
    // The error is already set when the constructor function returns, but there is no screen to
    // show it on. The alert appears once the page is presented, and tapping its button leads to
    // the cancel callback.
    ASSERT_TRUE(page->errorLoading());
    EXPECT_EQ(page->errorLoading()->code, platform::URLErrorBadURL);
    root->presentViewController(page, false, nullptr);
    ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
    AlertView::visibleAlerts()[0]->tapButtonAtIndex(0);
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
}

TEST_F(Page, RotationFollowsTheIdiom) {
    struct Case {
        bool responds;
        UserInterfaceIdiom idiom;
        bool autorotate;
        unsigned mask;
        bool portrait, upsideDown, landscapeLeft, landscapeRight;
    };
    // The mask has one bit per orientation: 2 is portrait alone, and 26 is 2 + 8 + 16, portrait
    // and both landscapes. The bit for upside down, 4, is not in it, although the older
    // per-orientation question answers true for that on a pad.
    const Case cases[] = {
        {true, UserInterfaceIdiomPad, true, 26, true, true, true, true},
        {true, UserInterfaceIdiomPhone, false, 2, true, false, false, false},
        {false, UserInterfaceIdiomPad, false, 2, true, false, false, false},  // no idiom answer: a phone
    };
    // One page serves all cases, which shows that the device is asked at every call and not once
    // at construction.
    auto page = WagerinWebViewController::init();
    for (const auto& c : cases) {
        Device::currentDevice().setRespondsToUserInterfaceIdiom(c.responds);
        Device::currentDevice().setUserInterfaceIdiom(c.idiom);
        EXPECT_EQ(isPad(), c.autorotate);
        EXPECT_EQ(page->shouldAutorotate(), c.autorotate);
        EXPECT_EQ(page->supportedInterfaceOrientations(), c.mask);
        EXPECT_EQ(page->shouldAutorotateToInterfaceOrientation(InterfaceOrientationPortrait), c.portrait);
        EXPECT_EQ(page->shouldAutorotateToInterfaceOrientation(InterfaceOrientationPortraitUpsideDown), c.upsideDown);
        EXPECT_EQ(page->shouldAutorotateToInterfaceOrientation(InterfaceOrientationLandscapeLeft), c.landscapeLeft);
        EXPECT_EQ(page->shouldAutorotateToInterfaceOrientation(InterfaceOrientationLandscapeRight), c.landscapeRight);
    }
}

TEST_F(Page, TheImageFileFollowsTheScreenScale) {
    const std::string bundle = page_test::resourceDirectory() + "/Wagerin.bundle/";
    struct Case {
        double scale;
        bool displayLink;
        std::string file;
        Size size;
    };
    // Only a scale of exactly 2 selects the "@2x" file; at 3 the plain one is used. The size is
    // that of the file itself, so the double file reports 600 by 126 and not half of that.
    const Case cases[] = {
        {1.0, true, "wagerin_player.png", {300, 63}},
        {2.0, true, "wagerin_player@2x.png", {600, 126}},
        {3.0, true, "wagerin_player.png", {300, 63}},
        {2.0, false, "wagerin_player.png", {300, 63}},  // no display link: scale not asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.scale));
        Screen::mainScreen().setScale(c.scale);
        Screen::mainScreen().setRespondsToDisplayLink(c.displayLink);
        auto image = WagerinBundle::frameworkImageNamed("wagerin_player.png");
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->path(), bundle + c.file);
        EXPECT_EQ(image->size(), c.size);
    }
    Screen::mainScreen().setScale(1.0);
    // Only the first two parts of a name split at its dots are used, so "wagerin_player.png.old"
    // finds "wagerin_player.png". A name without an extension gives no image.
    auto twoDots = WagerinBundle::frameworkImageNamed("wagerin_player.png.old");
    ASSERT_NE(twoDots, nullptr);
    EXPECT_EQ(twoDots->path(), bundle + "wagerin_player.png");
    EXPECT_EQ(WagerinBundle::frameworkImageNamed("wagerin_player"), nullptr);
    EXPECT_EQ(WagerinBundle::frameworkImageNamed("absent.png"), nullptr);
}

TEST_F(Page, AMissingDoubleScaleFileGivesNoImage) {
    const auto file = std::filesystem::path(page_test::resourceDirectory()) / "Wagerin.bundle" / "wagerin_player@2x.png";
    const auto kept = file.string() + ".kept";
    std::filesystem::rename(file, kept);
    Screen::mainScreen().setScale(2.0);
    auto image = WagerinBundle::frameworkImageNamed("wagerin_player.png");
    // The file is put back before the result is checked, because the other tests need it.
    std::filesystem::rename(kept, file);
    EXPECT_EQ(image, nullptr);  // no second try with the plain file
}

// Run in a child process whose resource directory has no bundle.
TEST(BundleChild, AMissingBundleStaysMissing) {
    // An ordinary run of the test program does not set the variable, so this test is skipped there
    // and does its work only in the child.
    if (!std::getenv("PAGE_TEST_RESOURCE_DIR")) GTEST_SKIP() << "run by AMissingBundleStaysMissing";
    EXPECT_FALSE(WagerinBundle::frameworkBundle());
    // The bundle now exists where the first lookup missed it. The second lookup must still find
    // nothing, since the first answer is kept.
    std::filesystem::copy(WAGERIN_TEST_RESOURCE_DIR, page_test::resourceDirectory(),
                          std::filesystem::copy_options::recursive);
    EXPECT_FALSE(WagerinBundle::frameworkBundle());  // looked up once per process
    EXPECT_EQ(WagerinBundle::frameworkImageNamed("wagerin_player.png"), nullptr);
}

TEST(Bundle, AMissingBundleStaysMissing) {
    // This process has to find its bundle, which shows that the child's failure comes from its
    // empty directory.
    auto bundle = WagerinBundle::frameworkBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), page_test::resourceDirectory() + "/Wagerin.bundle");

    // The process id keeps test programs that run at the same time out of each other's directory.
    auto empty = std::filesystem::temp_directory_path() / ("page-tests-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    // On Linux this link names the running executable, so the child is the same test program
    // whatever path it was started from.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=BundleChild.*";
    std::string env = "PAGE_TEST_RESOURCE_DIR=" + empty.string();
    // Both arrays hold plain pointers into the strings above and must end in a null pointer. The
    // strings therefore have to stay alive and unchanged until the child has been started.
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Removed before the child's status is judged, so a failed child does not leave the directory
    // behind.
    std::filesystem::remove_all(empty);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's tests failed";
}

// The layout records of both operations, with and without a top guide.
TEST_F(Page, LayoutUsesTheTopGuideWhenThePlatformHasOne) {
    for (bool guide : {true, false}) {
        SCOPED_TRACE(guide ? "with a top guide" : "without a top guide");
        // Has to come before the page is created, because initWithURL() already builds the view
        // and its constraints.
        platformFeatures().topLayoutGuide = guide;
        auto page = WagerinWebViewController::initWithURL(plain(), nullptr);
        auto root = page->view();
        auto web = page->webView();
        auto button = page->closeButton();
        EXPECT_FALSE(web->translatesAutoresizingMaskIntoConstraints());
        EXPECT_FALSE(button->translatesAutoresizingMaskIntoConstraints());
        // The upper edge is the bottom of the guide where there is one, and otherwise the top of
        // the root view. Web view and button both hang from it.
        std::shared_ptr<LayoutItem> top = root;
        A topEdge = A::Top;
        if (guide) {
            top = page->topLayoutGuide();
            topEdge = A::Bottom;
        }
        const auto& c = root->constraints();
        // Web view: vertical (2), then horizontal (2); button: vertical (2), then horizontal (2).
        ASSERT_EQ(c.size(), 8u);
        // Compares every part of a constraint that matters here. The items are weak references,
        // and an empty one locks to null, which matches the nullptr passed for the fixed sizes.
        auto is = [](const LayoutConstraint& k, const std::shared_ptr<LayoutItem>& first, A fa,
                     const std::shared_ptr<LayoutItem>& second, A sa, double constant) {
            return k.firstItem.lock() == first && k.firstAttribute == fa && k.secondItem.lock() == second &&
                   k.secondAttribute == sa && k.constant == constant && k.relation == LayoutRelation::Equal;
        };
        EXPECT_TRUE(is(c[0], web, A::Top, top, topEdge, 0));
        EXPECT_TRUE(is(c[1], root, A::Bottom, web, A::Bottom, 0));
        EXPECT_TRUE(is(c[2], web, A::Leading, root, A::Leading, 0));
        EXPECT_TRUE(is(c[3], root, A::Trailing, web, A::Trailing, 0));
        EXPECT_TRUE(is(c[4], button, A::Height, nullptr, A::NotAnAttribute, 30));
        EXPECT_TRUE(is(c[5], button, A::Top, top, topEdge, 5));
        EXPECT_TRUE(is(c[6], button, A::Width, nullptr, A::NotAnAttribute, 30));
        // The root view is the first item, so the constant 5 puts the button's trailing edge 5
        // points inside the root's edge. With the items swapped the button would stick out.
        EXPECT_TRUE(is(c[7], root, A::Trailing, button, A::Trailing, 5));
    }
}

TEST_F(Page, WithoutConstraintLayoutFramesAndMasksAreUsed) {
    platformFeatures().constraintLayout = false;
    Screen::mainScreen().setBounds({0, 0, 768, 1024});
    auto page = WagerinWebViewController::initWithURL(plain(), nullptr);
    EXPECT_TRUE(page->view()->constraints().empty());
    EXPECT_EQ(page->webView()->frame(), (Rect{0, 0, 768, 1024}));
    EXPECT_EQ(page->webView()->autoresizingMask(), 18u);
    // The left edge is 768 - 30 - 5 = 733, the same size and 5 point margins that the constraints
    // give.
    EXPECT_EQ(page->closeButton()->frame(), (Rect{733, 5, 30, 30}));
    // 33 is 1 + 32, flexible left and bottom margins, which keeps the button in the upper right
    // corner. The web view's 18 is 2 + 16, flexible width and height.
    EXPECT_EQ(page->closeButton()->autoresizingMask(), 33u);
}

TEST_F(Page, TheOverlayCoversTheViewWithTheLogoAndASpinner) {
    auto page = WagerinWebViewController::initWithURL(plain(), nullptr);
    EXPECT_EQ(page->view()->frame(), (Rect{0, 0, 320, 568}));
    auto overlay = page->wagerinLoader();
    // The overlay starts 20 points above the view and is 20 points taller, 568 + 20 = 588, so its
    // lower edge still meets the view's.
    EXPECT_EQ(overlay->frame(), (Rect{0, -20, 320, 588}));
    // The blue component is above 1, and the comparison expects it to be kept as given.
    EXPECT_EQ(overlay->backgroundColor(), Color::colorWithRed(0.93333334, 0.95294118, 1.3643137, 1.0));
    EXPECT_EQ(overlay->autoresizingMask(), 18u);
    EXPECT_FALSE(overlay->isHidden());
    ASSERT_EQ(overlay->subviews().size(), 2u);

    auto logo = std::dynamic_pointer_cast<ImageView>(overlay->subviews()[0]);
    ASSERT_NE(logo, nullptr);
    // The overlay's own middle is at 588 / 2 = 294, so the logo sits 20 points below it. Its top
    // is 314 - 63 / 2 = 282.5.
    EXPECT_EQ(logo->frame(), (Rect{10, 282.5, 300, 63}));  // centred at (160, 314)
    // 45 is 1 + 4 + 8 + 32, all four margins flexible, so logo and spinner keep their size when
    // the overlay is resized.
    EXPECT_EQ(logo->autoresizingMask(), 45u);
    ASSERT_NE(logo->image(), nullptr);
    EXPECT_EQ(logo->image()->size(), (Size{600, 126}));  // the default screen's scale is 2

    auto spinner = page->spinner();
    EXPECT_EQ(overlay->subviews()[1], spinner);
    // The spinner shares the logo's horizontal centre, 140 + 20 = 160, and starts 20 points below
    // it: 282.5 + 63 + 20 = 365.5.
    EXPECT_EQ(spinner->frame(), (Rect{140, 365.5, 40, 40}));
    EXPECT_EQ(spinner->activityIndicatorViewStyle(), ActivityIndicatorViewStyleGray);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->autoresizingMask(), 45u);

    page->resetView();
    // Only the position changes: the overlay moves down to the view's top edge but keeps its
    // height of 588.
    EXPECT_EQ(overlay->frame(), (Rect{0, 0, 320, 588}));
}

TEST_F(Page, AnOverlayBuiltAfterAFinishedLoadStartsHidden) {
    auto page = WagerinWebViewController::init();
    // This web view does not belong to the page. It only serves as the argument that lets the test
    // report a finished load before the page has views.
    auto web = WebView::create({0, 0, 10, 10});
    page->webViewDidFinishLoad(*web);  // before the view exists
    ASSERT_TRUE(page->finishedLoading());
    page->setUrl(plain());
    // The overlay takes its visibility from the finished flag when it is built, so it must not
    // cover a page that already counts as loaded.
    EXPECT_TRUE(page->wagerinLoader()->isHidden());
}

}  // namespace
