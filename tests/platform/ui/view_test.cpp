// Views, images, buttons and timed animations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"
#include "platform/ui/view.h"

namespace {

using namespace platform::ui;
using namespace std::chrono_literals;

std::vector<View*> order(const View& v) {
    std::vector<View*> out;
    for (const auto& s : v.subviews()) out.push_back(s.get());
    return out;
}

TEST(View, SubviewsKeepTheirOrderAndMoveBetweenSuperviews) {
    auto root = View::create({0, 0, 100, 100});
    auto a = View::create(), b = View::create(), c = View::create(), other = View::create();
    root->addSubview(a);
    root->addSubview(b);
    root->insertSubviewAtIndex(c, 0);
    EXPECT_EQ(order(*root), (std::vector<View*>{c.get(), a.get(), b.get()}));
    root->insertSubviewAtIndex(a, 99);  // clamped: moves a on top
    EXPECT_EQ(order(*root), (std::vector<View*>{c.get(), b.get(), a.get()}));
    root->addSubview(c);  // adding again moves it on top
    EXPECT_EQ(order(*root), (std::vector<View*>{b.get(), a.get(), c.get()}));

    other->addSubview(b);  // a view has one superview
    EXPECT_EQ(order(*root), (std::vector<View*>{a.get(), c.get()}));
    EXPECT_EQ(b->superview(), other);

    a->removeFromSuperview();
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_EQ(order(*root), (std::vector<View*>{c.get()}));
    a->removeFromSuperview();  // no superview: nothing happens
}

TEST(View, SuperviewHoldsItsSubviewsAndRefusesCycles) {
    auto root = View::create();
    std::weak_ptr<View> weakChild;
    {
        auto child = View::create();
        weakChild = child;
        root->addSubview(child);
    }
    ASSERT_FALSE(weakChild.expired());
    auto child = weakChild.lock();
    EXPECT_THROW(child->addSubview(root), platform::Exception);
    EXPECT_THROW(child->addSubview(child), platform::Exception);
    EXPECT_EQ(child->superview(), root);
    child->removeFromSuperview();
    child.reset();
    EXPECT_TRUE(weakChild.expired());
}

TEST(View, GeometryAndAppearanceAreKeptAsGiven) {
    auto v = View::create({10, 20, 40, 60});
    EXPECT_EQ(v->bounds(), (Rect{0, 0, 40, 60}));
    EXPECT_EQ(v->center(), (Point{30, 50}));
    v->setCenter({100, 100});
    EXPECT_EQ(v->frame(), (Rect{80, 70, 40, 60}));
    v->setBackgroundColor(Color::colorWithRed(0.5, 0.25, 1.3643137, 1.0));
    EXPECT_EQ(v->backgroundColor()->blue, 1.3643137);
}

TEST(View, ConstraintLayoutSwitchRaisesWithoutTheFeature) {
    auto v = View::create();
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    EXPECT_FALSE(v->translatesAutoresizingMaskIntoConstraints());
    platformFeatures().constraintLayout = false;
    EXPECT_THROW(v->setTranslatesAutoresizingMaskIntoConstraints(true), platform::Exception);
    platformFeatures().constraintLayout = true;
    EXPECT_FALSE(v->translatesAutoresizingMaskIntoConstraints());
}

class ImageFile : public testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("ui-image-" + std::to_string(::getpid()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& bytes) {
        auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// A complete 3 x 2 PNG; its header chunk's checksum ends at byte 32.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08"
    "\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41"
    "\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

TEST_F(ImageFile, ReadsTheSizeOfAPng) {
    auto image = Image::imageWithContentsOfFile(write("a.png", kPng));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), (Size{3, 2}));
    EXPECT_EQ(image->path(), (dir / "a.png").string());
}

TEST_F(ImageFile, AbsentForMissingOrDamagedFiles) {
    std::string badChecksum = kPng;
    badChecksum[32] ^= 1;
    EXPECT_EQ(Image::imageWithContentsOfFile((dir / "none.png").string()), nullptr);
    EXPECT_EQ(Image::imageWithContentsOfFile(write("text.png", "not an image at all, just text")), nullptr);
    EXPECT_EQ(Image::imageWithContentsOfFile(write("short.png", kPng.substr(0, 20))), nullptr);
    EXPECT_EQ(Image::imageWithContentsOfFile(write("crc.png", badChecksum)), nullptr);
    EXPECT_EQ(Image::imageWithContentsOfFile(dir.string()), nullptr);
}

TEST(Button, TitlesAndColoursPerStateFallBackToNormal) {
    auto b = Button::buttonWithType(ButtonTypeCustom);
    EXPECT_EQ(b->buttonType(), ButtonTypeCustom);
    b->setTitle("\u00d7", ControlStateNormal);
    b->setTitleColor(Color::redColor(), ControlStateNormal);
    b->setTitle("h", ControlStateHighlighted);
    EXPECT_EQ(b->titleForState(ControlStateNormal), "\u00d7");
    EXPECT_EQ(b->titleForState(ControlStateHighlighted), "h");
    EXPECT_EQ(b->titleForState(ControlStateDisabled), "\u00d7");
    EXPECT_EQ(b->titleColorForState(ControlStateDisabled), Color::redColor());
    EXPECT_EQ(b->titleLabel()->text(), "\u00d7");
}

TEST(Button, ActionsRunForTheirEventsWhileTheTargetLives) {
    auto b = Button::buttonWithType(ButtonTypeCustom);
    auto target = std::make_shared<int>(0);
    int taps = 0, downs = 0;
    b->addTarget(target, "tap", [&] { ++taps; }, ControlEventTouchUpInside);
    b->addTarget(target, "down", [&] { ++downs; }, ControlEventTouchDown);
    b->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(downs, 0);
    ASSERT_EQ(b->targetActions().size(), 2u);
    EXPECT_EQ(b->targetActions()[0].actionName, "tap");
    target.reset();  // the button does not keep its target
    b->sendActionsForControlEvents(ControlEventTouchUpInside | ControlEventTouchDown);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(downs, 0);
}

TEST(Button, AnActionMayReleaseTheButton) {
    auto b = Button::buttonWithType(ButtonTypeCustom);
    auto target = std::make_shared<int>(0);
    int later = 0;
    b->addTarget(target, "drop", [&] { b.reset(); }, ControlEventTouchUpInside);
    b->addTarget(target, "later", [&] { ++later; }, ControlEventTouchUpInside);
    b->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(later, 1);
}

TEST(Animation, ChangesAtOnceAndCompletesOnTheMainLoopAfterTheDuration) {
    auto v = View::create({0, -20, 100, 100});
    bool done = false, finished = false;
    animateWithDuration(
        0.2, [&] { v->setFrame({0, -10, 100, 100}); },
        [&](bool f) {
            done = true;
            finished = f;
        });
    EXPECT_EQ(v->frame().y, -10);
    EXPECT_FALSE(done);  // never inside the call
    platform::runMainLoopFor(100ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return done; }, 2s));
    EXPECT_TRUE(finished);
}

}  // namespace
