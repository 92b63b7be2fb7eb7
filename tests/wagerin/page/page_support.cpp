/*
 * Sets up the process that the page tests share and gives them a way to wait. A global test
 * environment picks the resource directory and makes it the main bundle's before the first test
 * runs. The local service starts at its first use and then serves the whole process, while
 * resetPlatform restores the shared platform state around a test. Waiting runs the main loop, so
 * callbacks are delivered meanwhile.
 */
#include "page_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/core/bundle.h"
#include "platform/core/main_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "platform/ui/screen.h"

namespace page_test {
namespace fs = std::filesystem;

namespace {

// Gives the process a private copy of the resource directory (tests remove
// files from it) before any test asks for the bundle. A child process run
// by a test may ask for another directory through the environment.
class ResourceEnvironment : public testing::Environment {
public:
    void SetUp() override {
        if (const char* dir = std::getenv("PAGE_TEST_RESOURCE_DIR")) {
            directory_ = dir;
        } else {
            directory_ = (fs::temp_directory_path() / ("page-tests-" + std::to_string(::getpid()))).string();
            // A process id can be reused, so a directory left by an earlier run may have this
            // name.
            fs::remove_all(directory_);
            fs::copy(WAGERIN_TEST_RESOURCE_DIR, directory_, fs::copy_options::recursive);
            // Only a copy made here is deleted at the end; a directory named by the environment is
            // left alone.
            owned_ = true;
        }
        platform::Bundle::setMainBundleResourcePath(directory_);
    }
    void TearDown() override {
        if (owned_) fs::remove_all(directory_);
    }
    std::string directory_;
    bool owned_ = false;
};

// Registered during static initialisation, ahead of the test run. The test framework takes
// ownership and deletes the object.
ResourceEnvironment* const gEnvironment =
    static_cast<ResourceEnvironment*>(testing::AddGlobalTestEnvironment(new ResourceEnvironment));

}  // namespace

const std::string& resourceDirectory() { return gEnvironment->directory_; }

wagerin_service::Service& service() {
    // Never deleted, so no destructor runs at process exit.
    static auto* s = [] {
        auto* created = new wagerin_service::Service();
        created->start();
        return created;
    }();
    return *s;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return platform::runMainLoopUntil(condition, timeout);
}

std::string refusedURL() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one, and getsockname reads it back.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);  // bound, never listening, now closed: nothing accepts
    return "http://127.0.0.1:" + std::to_string(port) + "/pages/plain";
}

void resetPlatform() {
    using namespace platform::ui;
    platformFeatures() = {};
    Screen::mainScreen() = Screen();
    Device::currentDevice() = Device();
    AlertView::dismissAllWithoutCallbacks();
    Application::sharedApplication().clearOpenedURLs();
}

}  // namespace page_test
