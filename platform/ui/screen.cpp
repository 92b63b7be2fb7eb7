// The main screen and the current device.
#include "platform/ui/screen.h"

namespace platform::ui {

Screen& Screen::mainScreen() {
    static Screen screen;
    return screen;
}

Device& Device::currentDevice() {
    static Device device;
    return device;
}

}  // namespace platform::ui
