// Alerts on screen, and URLs opened through the application.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"

namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

struct Taps : AlertViewDelegate {
    std::vector<std::pair<AlertView*, long>> taps;
    bool visibleDuringCallback = true;
    void alertViewClickedButtonAtIndex(AlertView& alert, long index) override {
        visibleDuringCallback = alert.isVisible();
        taps.emplace_back(&alert, index);
    }
};

class Alerts : public testing::Test {
protected:
    void TearDown() override { AlertView::dismissAllWithoutCallbacks(); }
};

TEST_F(Alerts, ButtonsNumberTheCancelButtonFirst) {
    auto withCancel = AlertView::create("T", "M", {}, "Continue", {"Remove"});
    EXPECT_EQ(withCancel->buttonTitles(), (std::vector<std::string>{"Continue", "Remove"}));
    EXPECT_EQ(withCancel->cancelButtonIndex(), 0);
    auto without = AlertView::create("T", "M", {}, std::nullopt, {"A", "B"});
    EXPECT_EQ(without->buttonTitles(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(without->cancelButtonIndex(), -1);
}

TEST_F(Alerts, ShownAlertsAreListedOldestFirstAndKeptAlive) {
    std::weak_ptr<AlertView> weakFirst;
    {
        auto first = AlertView::create("first", "m", {}, "Ok", {});
        weakFirst = first;
        first->show();
        first->show();  // once on screen
        AlertView::create("second", "m", {}, "Ok", {})->show();
    }
    auto visible = AlertView::visibleAlerts();
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0], weakFirst.lock());
    EXPECT_EQ(visible[1]->title(), "second");
    EXPECT_TRUE(visible[0]->isVisible());
    visible.clear();
    AlertView::dismissAllWithoutCallbacks();
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_TRUE(weakFirst.expired());
}

TEST_F(Alerts, TapTakesTheAlertOffScreenThenTellsTheDelegateOnTheMainLoop) {
    auto delegate = std::make_shared<Taps>();
    auto alert = AlertView::create("Wagerin Profile", "m", delegate, "Continue", {"Remove"});
    alert->show();
    alert->tapButtonAtIndex(1);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_TRUE(delegate->taps.empty());  // posted, not called inside the tap
    alert.reset();                         // the posted call keeps the alert
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !delegate->taps.empty(); }, 2s));
    EXPECT_EQ(delegate->taps[0].second, 1);
    EXPECT_FALSE(delegate->visibleDuringCallback);

    auto again = AlertView::create("x", "m", delegate, "Ok", {});
    again->tapButtonAtIndex(0);  // not on screen: not tappable
    EXPECT_THROW(again->tapButtonAtIndex(1), platform::Exception);
    platform::runMainLoopFor(50ms);
    EXPECT_EQ(delegate->taps.size(), 1u);
}

TEST_F(Alerts, ADelegateGoneBeforeTheCallIsNotCalled) {
    auto delegate = std::make_shared<Taps>();
    auto alert = AlertView::create("t", "m", delegate, "Ok", {});
    alert->show();
    alert->tapButtonAtIndex(0);
    delegate.reset();
    platform::runMainLoopFor(50ms);  // must not touch the destroyed delegate
    SUCCEED();
}

class OpenURL : public testing::Test {
protected:
    Application& app = Application::sharedApplication();
    void TearDown() override {
        app.unregisterURLSchemeHandler("myapp");
        app.clearOpenedURLs();
    }
};

TEST_F(OpenURL, HandsTheURLToItsSchemesHandlerOnTheMainLoop) {
    std::vector<std::string> received;
    app.registerURLSchemeHandler("MyApp", [&](const platform::URL& url) { received.push_back(url.absoluteString()); });
    auto url = *platform::URL::URLWithString("myapp://authorize?code=abc");
    EXPECT_TRUE(app.canOpenURL(url));
    EXPECT_TRUE(app.openURL(url));
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !received.empty(); }, 2s));
    EXPECT_EQ(received, (std::vector<std::string>{"myapp://authorize?code=abc"}));

    auto other = *platform::URL::URLWithString("wagerin-ios://authorize");
    EXPECT_FALSE(app.canOpenURL(other));
    EXPECT_FALSE(app.openURL(other));
    auto opened = app.openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], other);

    app.unregisterURLSchemeHandler("myapp");
    EXPECT_FALSE(app.canOpenURL(url));
}

}  // namespace
