// WagerinAirHost: the script runtime started on an app bundle. It assigns
// the service settings from the app descriptor (overridable from the
// environment), binds the app's extensions by their initializer names from
// the name table linked in at build time, and runs the app's content.
//
//   WagerinAirHost <bundle directory> [--player allow|deny|close]
//                  [--service-app] [--keep-token] [--trust-ca <pem>]
//
// --player acts as the player on the authorization page (by following its
// links, as a tap would); --service-app registers a stand-in for the
// service's own app, which answers by opening the redirect URI.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "platform/core/bundle.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/core/shutdown.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/application.h"
#include "platform/web/web_view.h"
#include "runtime/runtime.h"
#include "wagerin/WagerinSettings.h"

namespace fs = std::filesystem;
using platform::ui::Application;

namespace {

struct Options {
    // Stays empty until a positional argument is seen, which is how parseOptions notices a missing
    // or repeated bundle.
    fs::path bundle;
    std::string player;  // empty: nobody acts on the page
    bool serviceApp = false;
    bool keepToken = false;
    std::optional<std::string> trustCA;
};

// Returns 2 so that main can pass it straight on as the exit status.
int usage(const std::string& problem) {
    std::cerr << "WagerinAirHost: " << problem << "\n"
              << "usage: WagerinAirHost <bundle directory> [--player allow|deny|close] [--service-app]"
                 " [--keep-token] [--trust-ca <pem>]\n";
    return 2;
}

// Returns nothing on the first argument it cannot accept and leaves the reason in problem, which
// main hands to usage().
std::optional<Options> parseOptions(int argc, char** argv, std::string& problem) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as an option's value and moves i past it, so the loop does not
        // read it again as an option or bundle. For "--player allow app", the loop goes on with
        // "app". At the end of the list it returns nothing and leaves i alone.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--player") {
            auto v = value();
            // Only these three words pass, and later code depends on that: the word is used as a
            // link name in actAsPlayer and placed unescaped in a regular expression in
            // registerServiceApp.
            if (!v || (*v != "allow" && *v != "deny" && *v != "close")) {
                problem = "--player takes allow, deny or close";
                return std::nullopt;
            }
            options.player = *v;
        } else if (arg == "--service-app") {
            options.serviceApp = true;
        } else if (arg == "--keep-token") {
            options.keepToken = true;
        } else if (arg == "--trust-ca") {
            options.trustCA = value();
            if (!options.trustCA) {
                problem = "--trust-ca takes a PEM file";
                return std::nullopt;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            problem = "unknown option " + arg;
            return std::nullopt;
        } else if (options.bundle.empty()) {
            options.bundle = arg;
        } else {
            problem = "more than one bundle given";
            return std::nullopt;
        }
    }
    if (options.bundle.empty()) {
        problem = "no bundle directory given";
        return std::nullopt;
    }
    return options;
}

// The library's settings that an app descriptor may assign.
std::map<std::string, std::string*> librarySettings() {
    // Maps each name to the address of the global variable, so applySettings can both read the
    // default and write the final value through it.
    return {{"WagerinAPIURL", &WagerinAPIURL},         {"WagerinAuthorizeURL", &WagerinAuthorizeURL},
            {"WagerinBatchURL", &WagerinBatchURL},     {"WagerinBatchVersion", &WagerinBatchVersion},
            {"WagerinVerifyURL", &WagerinVerifyURL},   {"WagerinCookieDomain", &WagerinCookieDomain},
            {"WagerinWebDomain", &WagerinWebDomain}};
}

// Each setting from the descriptor, replaced by an environment variable of
// the same name when one is set; the library's own are assigned.
void applySettings(rt::AppDescriptor& app) {
    auto library = librarySettings();
    // Names the descriptor leaves out are filled in with the library's current values first. The
    // next loop walks app.settings only, so without this step an environment variable could not
    // override such a setting.
    for (auto& [name, target] : library) {
        if (!app.settings.count(name)) app.settings[name] = *target;
    }
    for (auto& [name, value] : app.settings) {
        // A variable that is set but empty still counts and replaces the value. The order is
        // therefore environment, then descriptor, then library default.
        if (const char* fromEnv = std::getenv(name.c_str())) value = fromEnv;
        if (auto it = library.find(name); it != library.end()) *it->second = value;
    }
}

// A view tree's first web view.
std::shared_ptr<platform::ui::WebView> findWebView(const std::shared_ptr<platform::ui::View>& view) {
    // Searches depth first: the view itself, then each child's whole subtree before the next
    // child. A null view ends the search with no result.
    if (!view) return nullptr;
    if (auto web = std::dynamic_pointer_cast<platform::ui::WebView>(view)) return web;
    for (const auto& child : view->subviews()) {
        if (auto web = findWebView(child)) return web;
    }
    return nullptr;
}

// Acts as the player: once a presented page has loaded and shows, follows
// the link of the player's choice ("allow", "deny" or "close").
void actAsPlayer(std::shared_ptr<platform::ui::ViewController> root, std::string link) {
    // Remembers the web view last acted on, so one page is not followed again on each tick. Being
    // weak, it does not keep a closed page's view alive, and it reads as null once that view is
    // gone.
    auto acted = std::make_shared<std::weak_ptr<platform::ui::WebView>>();
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [root, link, acted, tick]() {
        auto presented = root->presentedViewController();
        // The view is asked for only when the controller reports it loaded, so polling does not
        // touch it earlier.
        auto web = presented && presented->isViewLoaded() ? findWebView(presented->view()) : nullptr;
        if (web && !web->isHidden() && !web->isLoading() && acted->lock() != web) {
            // The page is marked as handled only when followLink succeeds; otherwise the next
            // tick, 200 ms later, tries again.
            if (web->followLink(link)) {
                platform::log("Player: " + link);
                *acted = web;
            }
        }
        // Timers fire once, so each tick schedules the next, whether or not it found a page.
        platform::scheduleTimer(std::chrono::milliseconds(200), *tick);
    };
    platform::scheduleTimer(std::chrono::milliseconds(200), *tick);
}

// Link addresses in HTML write "&" as "&amp;", which must be undone before the text is parsed as a
// URL: "?a=1&amp;b=2" becomes "?a=1&b=2".
std::string htmlUnescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
    for (auto [from, to] : entities) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to)) {
            text.replace(at, std::strlen(from), to);
        }
    }
    return text;
}

// A stand-in for the service's own app: it shows the player the service's
// authorization page for the same request and opens the redirect URI with
// the answer the player chose.
void registerServiceApp(std::string choice) {
    Application::sharedApplication().registerURLSchemeHandler("wagerin-ios", [choice](const platform::URL& url) {
        std::string page = WagerinAuthorizeURL;
        // Joins the request's query to the page address, which may have a query of its own:
        // "/auth" is continued with "?", "/auth?x=1" with "&".
        page += page.find('?') == std::string::npos ? "?" : "&";
        page += url.query().value_or("");
        auto pageURL = platform::URL::URLWithString(page);
        if (!pageURL) {
            platform::log("Service app: cannot open " + page);
            return;
        }
        platform::log("Service app: authorizing");
        // The answer is handled on the main queue, so the redirect is opened there and not on a
        // loading thread.
        platform::URLConnection::sendAsynchronousRequest(
            platform::URLRequest(*pageURL), platform::OperationQueue::mainQueue(),
            [choice](auto, std::optional<std::string> data, std::optional<platform::Error> error) {
                if (error || !data) {
                    platform::log("Service app: the service did not answer: " + (error ? error->description() : ""));
                    return;
                }
                std::smatch match;
                // Matches the tag whose id is the choice and captures its href. Because [^>]*
                // cannot cross the end of a tag, the href must belong to the same tag and come
                // after the id.
                std::regex link("id=\"" + choice + "\"[^>]*href=\"([^\"]*)\"");
                if (!std::regex_search(*data, match, link)) {
                    platform::log("Service app: the page offers no " + choice);
                    return;
                }
                if (auto redirect = platform::URL::URLWithString(htmlUnescape(match[1].str()))) {
                    Application::sharedApplication().openURL(*redirect);
                }
            });
    });
}

// Supplies the app's window with a plain root controller. Pages are presented on that controller,
// and actAsPlayer watches it for them.
class HostDelegate : public platform::ui::ApplicationDelegate {
public:
    HostDelegate() : window_(std::make_shared<platform::ui::Window>()) {
        window_->setRootViewController(std::make_shared<platform::ui::ViewController>());
    }
    std::shared_ptr<platform::ui::Window> window() override { return window_; }

private:
    std::shared_ptr<platform::ui::Window> window_;
};

int runApp(const Options& options) {
    std::error_code ec;
    const fs::path bundle = fs::absolute(options.bundle, ec);
    const fs::path appDescriptor = bundle / "application.xml";
    if (!fs::is_directory(bundle, ec) || !fs::is_regular_file(appDescriptor, ec)) {
        std::cerr << "WagerinAirHost: no app bundle at " << options.bundle << " (it needs application.xml)\n";
        return 2;
    }
    rt::AppDescriptor app = rt::AppDescriptor::fromFile(appDescriptor.string());
    applySettings(app);
    if (!options.player.empty()) app.settings["player"] = options.player;
    if (options.keepToken) app.settings["keepToken"] = "1";

    platform::Bundle::setMainBundleResourcePath(bundle.string());
    if (options.trustCA) {
        platform::URLConnection::addTrustedCAFile(*options.trustCA);
        std::vector<std::string> hosts;
        for (const std::string* base : {&WagerinAPIURL, &WagerinAuthorizeURL, &WagerinBatchURL}) {
            if (auto url = platform::URL::URLWithString(*base); url && url->host()) hosts.push_back(*url->host());
        }
        platform::ui::WebView::trustCAForHosts(*options.trustCA, hosts);
    }

    auto delegate = std::make_shared<HostDelegate>();
    Application::sharedApplication().setDelegate(delegate);
    if (!options.player.empty()) actAsPlayer(delegate->window()->rootViewController(), options.player);
    if (options.serviceApp) registerServiceApp(options.player.empty() ? "allow" : options.player);

    rt::Runtime runtime(wagerinRuntimeNameTable);
    for (const auto& id : app.extensionIDs) {
        const fs::path descriptor = bundle / "extensions" / id / "extension.xml";
        runtime.loadExtension(rt::ExtensionDescriptor::fromFile(descriptor.string()));
    }
    auto host = rt::ScriptHost::forApp(runtime, app, bundle.string());
    for (const auto& scheme : app.urlSchemes) {
        Application::sharedApplication().registerURLSchemeHandler(
            scheme, [raw = host.get()](const platform::URL& url) { raw->deliverInvoke(url.absoluteString()); });
    }
    const int status = host->run();
    // The app has ended: its transfers and queued replies are abandoned, and
    // the platform's threads end before the host and the runtime go away.
    platform::shutdownPlatformThreads();
    for (const auto& scheme : app.urlSchemes) Application::sharedApplication().unregisterURLSchemeHandler(scheme);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first so that this thread is the one claimed as the main thread, before anything posts
    // a job or runs the loop.
    platform::initMainThread();
    std::string problem;
    auto options = parseOptions(argc, argv, problem);
    if (!options) return usage(problem);
    try {
        return runApp(*options);
    } catch (const std::exception& e) {
        // A platform::Exception lands here too, and its what() prints as "name: reason".
        std::cerr << "WagerinAirHost: " << e.what() << "\n";
        return 2;
    }
}
