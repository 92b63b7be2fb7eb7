#pragma once
// View controllers: a root view built on first use, appearance callbacks,
// modal presentation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/view.h"

namespace platform::ui {

enum InterfaceOrientation : int {
    InterfaceOrientationPortrait = 1,
    InterfaceOrientationPortraitUpsideDown = 2,
    InterfaceOrientationLandscapeLeft = 4,
    InterfaceOrientationLandscapeRight = 3,
};
enum InterfaceOrientationMask : unsigned {
    InterfaceOrientationMaskPortrait = 2,
    InterfaceOrientationMaskLandscapeLeft = 16,
    InterfaceOrientationMaskLandscapeRight = 8,
    InterfaceOrientationMaskPortraitUpsideDown = 4,
};

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController() = default;

    // The root view; the first call builds it with loadView, then calls
    // viewDidLoad.
    std::shared_ptr<View> view();
    bool isViewLoaded() const { return view_ != nullptr; }

    virtual void loadView();  // a plain view with the main screen's bounds
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}

    // The top layout guide; raises platform::Exception when the platform has
    // none (PlatformFeatures::topLayoutGuide off).
    std::shared_ptr<LayoutGuide> topLayoutGuide();

    // Modal presentation. The presented controller's view is loaded, then
    // viewWillAppear and viewDidAppear run: at once when not animated, on
    // the main loop after a short animation when animated; the completion
    // runs after viewDidAppear. A controller presents one at a time.
    void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                               std::function<void()> completion);
    void presentModalViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
        presentViewController(controller, animated, nullptr);
    }
    // Sent to a presenter: dismisses the controller it presented. Sent to a
    // presented controller: its presenter dismisses it. Nothing presented:
    // nothing happens (the completion does not run).
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion);

    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
    std::shared_ptr<ViewController> presentedViewController() const { return presented_; }

    virtual bool shouldAutorotate() { return true; }
    virtual unsigned supportedInterfaceOrientations() { return 26; }
    virtual bool shouldAutorotateToInterfaceOrientation(int orientation) { return orientation == InterfaceOrientationPortrait; }

protected:
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

private:
    // An animated appearance or dismissal whose end (the did-callback and
    // the completion) waits on a timer. A new transition of the same
    // controller finishes the pending one first, so callbacks stay paired.
    struct Transition {
        std::uint64_t timer = 0;
        std::function<void()> finish;
    };
    void beginTransition(bool animated, std::function<void()> finish);
    void finishPendingTransition();

    std::shared_ptr<View> view_;
    std::shared_ptr<LayoutGuide> topGuide_;
    std::weak_ptr<ViewController> presenting_;
    std::shared_ptr<ViewController> presented_;
    std::optional<Transition> transition_;
};

}  // namespace platform::ui
