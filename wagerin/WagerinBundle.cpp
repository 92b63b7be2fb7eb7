// Images from the library's resource bundle, and the device-idiom test.
#include "wagerin/WagerinBundle.h"

#include <filesystem>
#include <mutex>

#include "platform/ui/screen.h"

bool isPad() {
    auto& device = platform::ui::Device::currentDevice();
    return device.respondsToUserInterfaceIdiom() &&
           device.userInterfaceIdiom() == platform::ui::UserInterfaceIdiomPad;
}

namespace WagerinBundle {

std::shared_ptr<platform::ui::Image> frameworkImageNamed(const std::string& name) {
    // "base.type"; pieces after a second dot are ignored.
    auto dot = name.find('.');
    if (dot == std::string::npos) return nullptr;
    std::string base = name.substr(0, dot);
    auto end = name.find('.', dot + 1);
    std::string type = name.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);

    const auto& screen = platform::ui::Screen::mainScreen();
    if (screen.respondsToDisplayLink() && screen.scale() == 2.0) base += "@2x";

    // No second try with the plain name: a missing "@2x" file gives no image.
    auto bundle = frameworkBundle();
    if (!bundle) return nullptr;
    auto path = bundle->pathForResource(base, type);
    if (!path) return nullptr;
    return platform::ui::Image::imageWithContentsOfFile(*path);
}

std::optional<platform::Bundle> frameworkBundle() {
    static std::once_flag once;
    static std::optional<platform::Bundle> bundle;
    std::call_once(once, [] {
        const std::filesystem::path resources = platform::Bundle::mainBundle().resourcePath();
        bundle = platform::Bundle::bundleWithPath((resources / "Wagerin.bundle").string());
        // A program that names no resource directory of its own and carries
        // no bundle beside it uses the installed one: found from the
        // program's place when it is installed in the prefix, else at the
        // prefix the library was built for.
        if (bundle || platform::Bundle::mainBundleResourcePathIsSet()) return;
#if defined(WAGERIN_BUNDLE_FROM_BINDIR) && defined(WAGERIN_INSTALLED_BUNDLE)
        bundle = platform::Bundle::bundleWithPath((resources / WAGERIN_BUNDLE_FROM_BINDIR).lexically_normal().string());
        if (!bundle) bundle = platform::Bundle::bundleWithPath(WAGERIN_INSTALLED_BUNDLE);
#endif
    });
    return bundle;
}

}  // namespace WagerinBundle
