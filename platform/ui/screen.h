#pragma once
// The screen and the device, settable for tests.
#include "platform/ui/geometry.h"

namespace platform::ui {

enum UserInterfaceIdiom : int { UserInterfaceIdiomPhone = 0, UserInterfaceIdiomPad = 1 };

class Screen {
public:
    static Screen& mainScreen();
    Rect bounds() const { return bounds_; }  // default 320 x 568
    void setBounds(Rect b) { bounds_ = b; }
    double scale() const { return scale_; }  // default 2.0
    void setScale(double s) { scale_ = s; }
    // Whether the screen answers the display-link request (default true).
    bool respondsToDisplayLink() const { return displayLink_; }
    void setRespondsToDisplayLink(bool r) { displayLink_ = r; }

private:
    Rect bounds_{0, 0, 320, 568};
    double scale_ = 2.0;
    bool displayLink_ = true;
};

class Device {
public:
    static Device& currentDevice();
    // Whether the device answers userInterfaceIdiom (default true).
    bool respondsToUserInterfaceIdiom() const { return responds_; }
    void setRespondsToUserInterfaceIdiom(bool r) { responds_ = r; }
    UserInterfaceIdiom userInterfaceIdiom() const { return idiom_; }
    void setUserInterfaceIdiom(UserInterfaceIdiom i) { idiom_ = i; }

private:
    bool responds_ = true;
    UserInterfaceIdiom idiom_ = UserInterfaceIdiomPhone;
};

}  // namespace platform::ui
