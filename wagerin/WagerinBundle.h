#pragma once
// Images from the library's resource bundle, and the device-idiom test.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/bundle.h"
#include "platform/ui/view.h"

// True when the device answers its idiom and it is the pad idiom.
bool isPad();

namespace WagerinBundle {
// "base.type": looks up base (+ "@2x" on a display-link screen of scale
// exactly 2.0) of that type in the library's bundle and reads the image.
std::shared_ptr<platform::ui::Image> frameworkImageNamed(const std::string& name);
// "Wagerin.bundle" in the main bundle's resource directory, looked up once.
// When no resource directory was set and the program's directory has none,
// the installed bundle (<prefix>/share/wagerin/Wagerin.bundle).
std::optional<platform::Bundle> frameworkBundle();
}  // namespace WagerinBundle
