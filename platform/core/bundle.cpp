// Bundles: resource directories.
#include "platform/core/bundle.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace platform {
namespace {

// Resolves resource names to files under a directory, and keeps one process-wide main directory
// that is shared under this mutex and filled in on first use unless a caller set it earlier.
std::mutex gBundleMutex;
std::optional<std::string> gMainResourcePath;
// Kept apart from the path, because mainBundle() also stores a default there, so a filled path
// does not prove that one was set.
bool gMainResourcePathSet = false;

std::string executableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

}  // namespace

std::optional<Bundle> Bundle::bundleWithPath(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec)) return std::nullopt;
    return Bundle(path);
}

Bundle Bundle::mainBundle() {
    std::lock_guard lock(gBundleMutex);
    if (!gMainResourcePath) gMainResourcePath = executableDirectory();
    // The bundle holds its own copy, so a later set affects only bundles obtained afterwards.
    return Bundle(*gMainResourcePath);
}

void Bundle::setMainBundleResourcePath(const std::string& path) {
    std::lock_guard lock(gBundleMutex);
    gMainResourcePath = path;
    gMainResourcePathSet = true;
}

bool Bundle::mainBundleResourcePathIsSet() {
    std::lock_guard lock(gBundleMutex);
    return gMainResourcePathSet;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
    if (name.empty()) return std::nullopt;
    std::string file = path_ + "/" + name;
    // With path "/app", "main" and "js" give "/app/main.js"; an empty type adds no dot, giving
    // "/app/main".
    if (!type.empty()) file += "." + type;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

}  // namespace platform
