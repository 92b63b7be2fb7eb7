// View controllers: the root view on first use, the top layout guide, modal
// presentation with its appearance callbacks.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"
#include "platform/ui/screen.h"
#include "platform/ui/view_controller.h"

namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

// Records its callbacks, tagged with its name, into a shared journal.
class Recorder : public ViewController {
public:
    Recorder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
    void viewDidLoad() override { journal_.push_back(name_ + ".didLoad"); }
    void viewWillAppear(bool) override { journal_.push_back(name_ + ".willAppear"); }
    void viewDidAppear(bool) override { journal_.push_back(name_ + ".didAppear"); }
    void viewWillDisappear(bool) override { journal_.push_back(name_ + ".willDisappear"); }
    void viewDidDisappear(bool) override { journal_.push_back(name_ + ".didDisappear"); }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

using Journal = std::vector<std::string>;

TEST(ViewController, BuildsItsViewOnceOnFirstUse) {
    Journal j;
    auto c = std::make_shared<Recorder>("c", j);
    EXPECT_FALSE(c->isViewLoaded());
    auto v = c->view();
    EXPECT_EQ(v->frame(), Screen::mainScreen().bounds());
    EXPECT_EQ(c->view(), v);
    EXPECT_EQ(j, (Journal{"c.didLoad"}));
}

TEST(ViewController, TopLayoutGuideRaisesWhenThePlatformHasNone) {
    auto c = std::make_shared<ViewController>();
    auto guide = c->topLayoutGuide();
    ASSERT_NE(guide, nullptr);
    EXPECT_EQ(c->topLayoutGuide(), guide);
    platformFeatures().topLayoutGuide = false;
    EXPECT_THROW(c->topLayoutGuide(), platform::Exception);
    platformFeatures().topLayoutGuide = true;
}

TEST(ViewController, PresentAndDismissAtOnceWhenNotAnimated) {
    Journal j;
    auto root = std::make_shared<Recorder>("root", j);
    auto page = std::make_shared<Recorder>("page", j);
    root->presentViewController(page, false, [&] { j.push_back("presented"); });
    EXPECT_EQ(j, (Journal{"page.didLoad", "page.willAppear", "page.didAppear", "presented"}));
    EXPECT_EQ(root->presentedViewController(), page);
    EXPECT_EQ(page->presentingViewController(), root);

    j.clear();
    page->dismissViewControllerAnimated(false, [&] { j.push_back("dismissed"); });  // sent to the presented one
    EXPECT_EQ(j, (Journal{"page.willDisappear", "page.didDisappear", "dismissed"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(page->presentingViewController(), nullptr);

    j.clear();
    page->dismissViewControllerAnimated(false, [&] { j.push_back("dismissed"); });  // nothing presented
    EXPECT_TRUE(j.empty());
}

TEST(ViewController, AnimatedTransitionsEndOnTheMainLoop) {
    Journal j;
    auto root = std::make_shared<Recorder>("root", j);
    auto page = std::make_shared<Recorder>("page", j);
    std::weak_ptr<Recorder> weakPage = page;
    root->presentViewController(page, true, [&] { j.push_back("presented"); });
    page.reset();  // the presenter keeps it
    EXPECT_EQ(j, (Journal{"page.didLoad", "page.willAppear"}));
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return j.size() == 4; }, 3s));
    EXPECT_EQ(j.back(), "presented");

    j.clear();
    root->dismissViewControllerAnimated(true, [&] { j.push_back("dismissed"); });
    EXPECT_EQ(j, (Journal{"page.willDisappear"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_FALSE(weakPage.expired());  // alive until the dismissal has ended
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return j.size() == 3; }, 3s));
    EXPECT_EQ(j, (Journal{"page.willDisappear", "page.didDisappear", "dismissed"}));
    EXPECT_TRUE(weakPage.expired());
}

TEST(ViewController, OverlappingTransitionsKeepCallbacksPaired) {
    Journal j;
    auto root = std::make_shared<Recorder>("root", j);
    auto page = std::make_shared<Recorder>("page", j);
    page->view();
    j.clear();
    root->presentViewController(page, true, [&] { j.push_back("presented"); });
    root->dismissViewControllerAnimated(true, nullptr);   // during the appearance
    root->presentViewController(page, false, nullptr);    // during the dismissal
    EXPECT_EQ(j, (Journal{"page.willAppear", "page.didAppear", "presented", "page.willDisappear",
                          "page.didDisappear", "page.willAppear", "page.didAppear"}));
    EXPECT_EQ(page->presentingViewController(), root);
    platform::runMainLoopFor(500ms);  // no stale timer fires
    EXPECT_EQ(j.size(), 7u);
}

TEST(ViewController, PresentsOneAtATime) {
    Journal j;
    auto root = std::make_shared<Recorder>("root", j);
    auto first = std::make_shared<Recorder>("first", j);
    auto second = std::make_shared<Recorder>("second", j);
    root->presentViewController(first, false, nullptr);
    bool ran = false;
    root->presentViewController(second, false, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(root->presentedViewController(), first);
    EXPECT_EQ(second->presentingViewController(), nullptr);
    EXPECT_FALSE(second->isViewLoaded());

    // A stack: dismissing from the bottom takes every presented one off.
    first->presentViewController(second, false, nullptr);
    j.clear();
    root->dismissViewControllerAnimated(false, nullptr);
    EXPECT_EQ(j, (Journal{"first.willDisappear", "second.willDisappear", "first.didDisappear",
                          "second.didDisappear"}));
    EXPECT_EQ(first->presentedViewController(), nullptr);
    EXPECT_EQ(second->presentingViewController(), nullptr);
}

}  // namespace
