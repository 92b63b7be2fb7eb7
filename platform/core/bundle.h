#pragma once
// Bundles: a resource directory, and the main bundle of the running app.
#include <optional>
#include <string>

namespace platform {

class Bundle {
public:
    // A bundle at an existing directory; absent when there is none.
    static std::optional<Bundle> bundleWithPath(const std::string& path);
    // The app's main bundle. Its resource directory defaults to the directory
    // of the running executable and can be set (hosts, tests).
    static Bundle mainBundle();
    static void setMainBundleResourcePath(const std::string& path);
    // True once a resource directory has been set for the main bundle.
    static bool mainBundleResourcePathIsSet();

    const std::string& bundlePath() const { return path_; }
    const std::string& resourcePath() const { return path_; }
    // "<dir>/<name>.<type>" when that file exists; absent otherwise.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

private:
    explicit Bundle(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace platform
