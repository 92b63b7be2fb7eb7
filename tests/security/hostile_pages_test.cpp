// Hostile pages in the authorization page and in a bare web view: pages
// that loop, allocate, recurse, navigate without end, load slowly or set the
// close-button switch to odd values, and a web process killed mid-load. Our
// process and its main loop keep running, every load ends (finished or
// failed) within a bound, and the view shows a plain page afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"
#include "security_support.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

using namespace security_test;
using platform::ui::AlertView;
using platform::ui::WebView;
using Clock = std::chrono::steady_clock;

// A main-loop timer that re-arms itself every 50 ms and keeps the longest
// gap between two ticks: a main loop that stalls shows as a long gap.
class Ticker {
public:
    Ticker() : state_(std::make_shared<State>()) { arm(state_); }
    ~Ticker() {
        state_->stopped = true;
        platform::cancelTimer(state_->timer);
    }
    Clock::duration longestGap() const {
        return std::max(state_->longest, Clock::now() - state_->last);
    }

private:
    struct State {
        bool stopped = false;
        Clock::time_point last = Clock::now();
        Clock::duration longest{};
        platform::TimerId timer = 0;
    };
    static void arm(const std::shared_ptr<State>& state) {
        state->timer = platform::scheduleTimer(50ms, [weak = std::weak_ptr<State>(state)] {
            auto s = weak.lock();
            if (!s || s->stopped) return;
            const auto now = Clock::now();
            s->longest = std::max(s->longest, now - s->last);
            s->last = now;
            arm(s);
        });
    }
    std::shared_ptr<State> state_;
};

// The main loop may pause while the engine starts a process or a script
// answer is awaited; a stall longer than this is a hung process.
constexpr auto kLongestStall = 3s;

struct PageCase {
    const char* name;
    std::string path;
    std::chrono::seconds bound;            // the load has ended by then
    std::optional<bool> mustFinish;        // absent: finished or failed both do
    std::optional<bool> closeButtonShown;  // checked when the load finished
    const char* knownFault = nullptr;      // skipped until mended
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.path.substr(0, 60); }

// Long, yet within what the service takes in a request line.
std::string longText() { return std::string(4000, 'x'); }

const PageCase kPages[] = {
    {"Loop", "/pages/loop", 25s, std::nullopt, std::nullopt},
    {"Alloc", "/pages/alloc", 25s, std::nullopt, std::nullopt},
    {"Recurse", "/pages/recurse", 15s, true, false},
    {"RedirectLoop", "/pages/redirect-loop", 25s, std::nullopt, std::nullopt},
    {"Slow", "/pages/slow?ms=3000", 15s, true, false},
    {"CloseButtonEmpty", "/pages/close-button?value=", 15s, true, false},
    {"CloseButtonZero", "/pages/close-button?value=0", 15s, true, true},
    {"CloseButtonNull", "/pages/close-button?value=null", 15s, true, false},
    {"CloseButtonUndefined", "/pages/close-button?value=undefined", 15s, true, false},
    {"CloseButtonObject", "/pages/close-button?value=%7B%7D", 15s, true, std::nullopt},
    {"CloseButtonLongText", "/pages/close-button?value=" + longText(), 15s, true, true},
};

std::string pageURL(const std::string& path) { return service().httpBase() + path; }

// The WebKitWebProcess processes below this one, found through /proc.
std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("WebKitWebProces", 0) != 0) continue;  // comm is cut at 15 characters
        pid_t pid = std::stoi(name);
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) break;
            char state = 0;
            pid_t parent = 0;
            std::istringstream(line.substr(close + 2)) >> state >> parent;
            if (parent == ::getpid()) {
                found.push_back(std::stoi(name));
                break;
            }
            pid = parent;
        }
    }
    return found;
}

struct RecordingDelegate : platform::ui::WebViewDelegate {
    int finished = 0;
    std::vector<platform::Error> errors;
    void webViewDidFinishLoad(WebView&) override { ++finished; }
    void webViewDidFailLoadWithError(WebView&, const platform::Error& error) override { errors.push_back(error); }
};

class HostilePages : public SecurityTest {
protected:
    // The engine's first start in a process (its network process, the
    // display connection, the first web process) holds the main loop for a
    // while on a loaded machine; it happens here, before any stall is
    // measured, with a plain page.
    void SetUp() override {
        SecurityTest::SetUp();
        static const bool started = [] {
            auto view = WebView::create({0, 0, 320, 480});
            auto delegate = std::make_shared<RecordingDelegate>();
            view->setDelegate(delegate);
            view->loadRequest(platform::URLRequest(*platform::URL::URLWithString(pageURL("/pages/plain"))));
            return waitFor([&] { return delegate->finished > 0 || !delegate->errors.empty(); }, 30s) &&
                   delegate->finished > 0;
        }();
        ASSERT_TRUE(started) << "the engine did not load a plain page";
        service().clearRequests();
    }
    void TearDown() override {
        if (root->presentedViewController()) root->dismissViewControllerAnimated(false, nullptr);
        SecurityTest::TearDown();
    }

    // The page ends its hostile load, reports it when it comes on screen,
    // and then shows a plain page. Returns whether the load finished.
    bool endsAndRecovers(const std::shared_ptr<WagerinWebViewController>& page, std::chrono::seconds bound,
                         const Ticker& ticker) {
        const auto started = Clock::now();
        const bool ended = waitFor([&] { return page->finishedLoading() || page->errorLoading().has_value(); }, bound);
        EXPECT_TRUE(ended) << "the load neither finished nor failed within " << bound.count() << " s";
        EXPECT_LT(ticker.longestGap(), kLongestStall) << "the main loop stalled";
        EXPECT_LT(Clock::now() - started, bound + 5s);
        const bool finished = page->finishedLoading();

        if (page->errorLoading()) {
            EXPECT_EQ(page->errorLoading()->domain, platform::kURLErrorDomain);
            // Shown at the next appearance; Ok dismisses the page.
            root->dismissViewControllerAnimated(false, nullptr);
            root->presentViewController(page, false, nullptr);
            auto alerts = AlertView::visibleAlerts();
            EXPECT_EQ(alerts.size(), 1u);
            if (!alerts.empty()) alerts[0]->tapButtonAtIndex(0);
            EXPECT_TRUE(waitFor([&] { return root->presentedViewController() == nullptr; }, 5s));
            platform::runMainLoopFor(400ms);  // the animated dismissal ends
        }

        // Shown again with a plain page.
        service().clearRequests();
        page->setUrl(pageURL("/pages/plain"));
        if (!root->presentedViewController()) root->presentViewController(page, false, nullptr);
        EXPECT_TRUE(showsPlain(page->webView()));
        return finished;
    }

    static bool showsPlain(const std::shared_ptr<WebView>& view) {
        if (!view) return false;
        // The title is asked again while the wait lasts: one answer may be
        // late on a busy machine.
        return waitFor(
            [&] {
                return !service().requestsTo("/pages/plain").empty() && !view->isLoading() && view->currentURL() &&
                       view->currentURL()->path() == "/pages/plain" &&
                       view->stringByEvaluatingJavaScriptFromString("document.title") == "Plain";
            },
            15s);
    }

    std::shared_ptr<platform::ui::ViewController> root = std::make_shared<platform::ui::ViewController>();
    int cancels = 0;
};

class HostilePage : public HostilePages, public testing::WithParamInterface<PageCase> {};

TEST_P(HostilePage, InTheAuthorizationPageTheLoadEndsAndThePageShowsAgain) {
    const auto& c = GetParam();
    if (c.knownFault) GTEST_SKIP() << "known fault: " << c.knownFault;
    Ticker ticker;
    auto page = WagerinWebViewController::initWithURL(pageURL(c.path), [this] { ++cancels; });
    root->presentViewController(page, false, nullptr);
    const bool finished = endsAndRecovers(page, c.bound, ticker);
    if (c.mustFinish) {
        EXPECT_EQ(finished, *c.mustFinish);
    }
    if (finished && c.closeButtonShown) {
        // Checked on a fresh page (the plain page replaced the button); a
        // late answer of the page still counts.
        auto again = WagerinWebViewController::initWithURL(pageURL(c.path), nullptr);
        ASSERT_TRUE(waitFor([&] { return again->finishedLoading(); }, c.bound));
        EXPECT_EQ(!again->closeButton()->isHidden(), *c.closeButtonShown);
    }
}

TEST_P(HostilePage, InABareWebViewTheLoadEndsAndTheViewLoadsAgain) {
    const auto& c = GetParam();
    if (c.knownFault) GTEST_SKIP() << "known fault: " << c.knownFault;
    auto view = WebView::create({0, 0, 320, 480});
    auto delegate = std::make_shared<RecordingDelegate>();
    view->setDelegate(delegate);
    Ticker ticker;
    auto url = platform::URL::URLWithString(pageURL(c.path));
    ASSERT_TRUE(url);
    view->loadRequest(platform::URLRequest(*url));
    const bool ended = waitFor([&] { return delegate->finished > 0 || !delegate->errors.empty(); }, c.bound);
    EXPECT_TRUE(ended) << "the load neither finished nor failed within " << c.bound.count() << " s";
    EXPECT_LT(ticker.longestGap(), kLongestStall) << "the main loop stalled";
    if (c.mustFinish) {
        EXPECT_EQ(delegate->finished > 0, *c.mustFinish);
    }
    for (const auto& e : delegate->errors) EXPECT_EQ(e.domain, platform::kURLErrorDomain);

    service().clearRequests();
    auto plain = platform::URL::URLWithString(pageURL("/pages/plain"));
    view->loadRequest(platform::URLRequest(*plain));
    EXPECT_TRUE(showsPlain(view));
}

INSTANTIATE_TEST_SUITE_P(Pages, HostilePage, testing::ValuesIn(kPages),
                         [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

TEST_F(HostilePages, AWebProcessKilledMidLoadFailsTheLoadAndThePageShowsAgain) {
    auto page = WagerinWebViewController::initWithURL(pageURL("/pages/slow?ms=4000"), [this] { ++cancels; });
    root->presentViewController(page, false, nullptr);
    ASSERT_TRUE(waitFor([] { return !service().requestsTo("/pages/slow").empty(); }));
    // What is measured is the kill and what follows it: the page's own web
    // process has started by now.
    Ticker ticker;
    const auto pids = webProcesses();
    ASSERT_FALSE(pids.empty()) << "no web process below this one";
    for (pid_t pid : pids) ::kill(pid, SIGKILL);

    ASSERT_TRUE(waitFor([&] { return page->errorLoading().has_value() || page->finishedLoading(); }, 15s));
    ASSERT_TRUE(page->errorLoading());
    EXPECT_EQ(page->errorLoading()->code, platform::URLErrorNetworkConnectionLost);
    EXPECT_FALSE(endsAndRecovers(page, 15s, ticker));
    EXPECT_EQ(cancels, 1);  // the alert's Ok
}

}  // namespace
