// View controllers: the root view on first use, modal presentation and the
// appearance callbacks around it.
#include "platform/ui/view_controller.h"

#include <chrono>
#include <vector>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/ui/screen.h"

namespace platform::ui {

namespace {
// How long an animated presentation or dismissal takes.
constexpr std::chrono::milliseconds kTransitionDuration{300};
}  // namespace

std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) view_ = View::create(Screen::mainScreen().bounds());
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() { view_ = View::create(Screen::mainScreen().bounds()); }

std::shared_ptr<LayoutGuide> ViewController::topLayoutGuide() {
    if (!platformFeatures().topLayoutGuide) {
        throw Exception("NSInvalidArgumentException", "topLayoutGuide: this platform has no top layout guide");
    }
    if (!topGuide_) topGuide_ = std::make_shared<LayoutGuide>();
    return topGuide_;
}

void ViewController::beginTransition(bool animated, std::function<void()> finish) {
    finishPendingTransition();
    if (!animated) {
        finish();
        return;
    }
    // The timer's job holds the controller until the transition has ended.
    auto self = shared_from_this();
    transition_ = Transition{0, std::move(finish)};
    transition_->timer = scheduleTimer(kTransitionDuration, [self] {
        if (!self->transition_) return;
        auto finish = std::move(self->transition_->finish);
        self->transition_.reset();
        finish();
    });
}

void ViewController::finishPendingTransition() {
    if (!transition_) return;
    cancelTimer(transition_->timer);
    auto finish = std::move(transition_->finish);
    transition_.reset();
    finish();
}

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller || controller.get() == this) return;
    if (presented_) {
        log("Warning: Attempt to present a view controller on a view controller that is already presenting one");
        return;
    }
    if (controller->presentingViewController()) {
        log("Warning: Attempt to present a view controller that is already presented");
        return;
    }
    presented_ = controller;
    controller->presenting_ = weak_from_this();
    controller->finishPendingTransition();  // a dismissal of it still under way
    controller->view();
    controller->viewWillAppear(animated);
    controller->beginTransition(animated, [controller, animated, completion = std::move(completion)] {
        controller->viewDidAppear(animated);
        if (completion) completion();
    });
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
    if (!presented_) {
        if (auto presenter = presentingViewController()) presenter->dismissViewControllerAnimated(animated, completion);
        return;
    }
    // The controller this one presented, and any it presented in turn, go
    // off screen together; the links are cut at once, so the presenter may
    // present again while the dismissal animates.
    std::vector<std::shared_ptr<ViewController>> chain;
    for (auto c = presented_; c; c = c->presented_) chain.push_back(c);
    presented_.reset();
    for (auto& c : chain) {
        c->finishPendingTransition();  // an appearance still under way ends first
        c->presenting_.reset();
        c->presented_.reset();
    }
    for (auto& c : chain) c->viewWillDisappear(animated);
    auto top = chain.front();
    top->beginTransition(animated, [chain, animated, completion = std::move(completion)] {
        for (auto& c : chain) c->viewDidDisappear(animated);
        if (completion) completion();
    });
}

}  // namespace platform::ui
