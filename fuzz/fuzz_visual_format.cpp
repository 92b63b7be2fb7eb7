// The visual-format parser on arbitrary text, with a few named views under
// one superview, a layout guide and a view without a superview. A malformed
// format raises platform::Exception "NSInvalidArgumentException"; a parsed
// one may only name the items it was given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/core/exception.h"
#include "platform/core/main_loop.h"
#include "platform/ui/view.h"

using platform::ui::LayoutAttribute;
using platform::ui::LayoutConstraint;
using platform::ui::LayoutItem;
using platform::ui::LayoutRelation;
using platform::ui::View;

namespace {

// Member order matters: the constructor body uses superview, orphan and guide, which their
// initializers have already created.
struct Scene {
    std::shared_ptr<View> superview = View::create({0, 0, 320, 480});
    std::shared_ptr<View> orphan = View::create({0, 0, 10, 10});
    std::shared_ptr<platform::ui::LayoutGuide> guide = std::make_shared<platform::ui::LayoutGuide>();
    std::map<std::string, std::shared_ptr<LayoutItem>> views;
    // Addresses of the items a constraint may refer to. They stay valid because the scene's shared
    // pointers own the items.
    std::set<const LayoutItem*> known;
    std::map<std::string, double> metrics = {{"m", 5}, {"pad", 20.5}, {"huge", 1e300}};

    Scene() {
        for (const char* name : {"a", "b", "button", "webView", "_closeButton"}) {
            auto view = View::create({0, 0, 50, 50});
            superview->addSubview(view);
            views[name] = view;
        }
        views["topGuide"] = guide;
        views["orphan"] = orphan;
        for (const auto& [name, item] : views) known.insert(item.get());
        // The superview has no name in views, but a format can refer to it with "|", so it counts
        // as known.
        known.insert(superview.get());
    }
};

// Compares by enumerator order, so it relies on NotAnAttribute and Height being the two ends of
// the range.
bool validAttribute(LayoutAttribute a) {
    return a >= LayoutAttribute::NotAnAttribute && a <= LayoutAttribute::Height;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::initMainThread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and reused, so every input is parsed against the same items.
    static Scene scene;
    // The first byte supplies the options, so an empty input has nothing to parse.
    if (size == 0) return 0;
    const unsigned options = data[0];
    // Built from pointer and length, so zero bytes inside the text reach the parser too. An input
    // of one byte gives an empty format.
    const std::string format(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<LayoutConstraint> constraints;
    try {
        constraints = LayoutConstraint::constraintsWithVisualFormat(format, options, scene.metrics, scene.views);
    } catch (const platform::Exception& e) {
        FUZZ_CHECK(e.name() == "NSInvalidArgumentException", "the parser raised an exception of another name");
        return 0;
    }
    for (const auto& c : constraints) {
        const auto first = c.firstItem.lock();
        FUZZ_CHECK(first && scene.known.count(first.get()), "a constraint whose first item was not named");
        // A second item is optional: a constraint on a fixed width, for example, has none. A first
        // item is required and must still be alive.
        if (const auto second = c.secondItem.lock()) {
            FUZZ_CHECK(scene.known.count(second.get()), "a constraint whose second item was not named");
        }
        const auto second = c.secondItem.lock();
        // Checked in both directions, since either view may come first. When there is no second
        // item, the null pointer matches neither view and the test is false.
        const bool orphanToSuper = (first == scene.orphan && second == scene.superview) ||
                                   (first == scene.superview && second == scene.orphan);
        FUZZ_CHECK(!orphanToSuper, "a view without a superview was tied to the superview");
        FUZZ_CHECK(validAttribute(c.firstAttribute) && validAttribute(c.secondAttribute), "an unknown attribute");
        FUZZ_CHECK(c.relation == LayoutRelation::Equal || c.relation == LayoutRelation::LessThanOrEqual ||
                       c.relation == LayoutRelation::GreaterThanOrEqual,
                   "an unknown relation");
    }
    return 0;
}
