// The web view against real pages on loopback, in WebKit under a display.
#include "platform/web/web_view.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <strings.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/cookies.h"
#include "platform/net/url_loader.h"
#include "service/service.h"
#include "test_servers.h"

using namespace std::chrono_literals;
using platform::Error;
using platform::HTTPCookie;
using platform::HTTPCookieStorage;
using platform::URL;
using platform::URLRequest;
using platform::ui::WebView;
using platform::ui::WebViewDelegate;
using platform::ui::WebViewNavigationType;

namespace {

constexpr auto kWait = 15s;  // upper bound for one load

// The local service's test pages, and a server redirect and a download
// (which the service does not make) from a second server on loopback.
class Site {
public:
    // The handlers are registered and the port is bound before the thread starts, so port_ is
    // already set when url() reads it. The wait for is_running() at the end means that the first
    // test finds a server that answers, and that stop() never comes before the listening has
    // begun.
    Site() {
        service_.start();
        redirector_.Get("/pages/redirect", [](const httplib::Request& req, httplib::Response& res) {
            // The parameter arrives decoded as one name=value pair. Path=/ is added because a
            // cookie without a path would belong to /pages alone, the directory of the request.
            if (req.has_param("cookie")) res.set_header("Set-Cookie", req.get_param_value("cookie") + "; Path=/");
            res.set_redirect(req.get_param_value("to"), 302);
        });
        // Sixty-four control bytes under application/octet-stream are nothing an engine can render
        // as a page, so the reply counts as something to download.
        redirector_.Get("/pages/binary", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(64, '\x01'), "application/octet-stream");
        });
        port_ = redirector_.bind_to_any_port("127.0.0.1");
        // The lambda holds this, so the Site must stay at one address until the join. The fixture
        // keeps it behind a pointer for the whole suite.
        thread_ = std::thread([this] { redirector_.listen_after_bind(); });
        while (!redirector_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Site() {
        // stop() makes listen_after_bind() return, which lets the join end. With the two swapped,
        // the join would wait forever, and without the join the std::thread would end the program
        // in its destructor.
        redirector_.stop();
        thread_.join();
    }

    std::string url(const std::string& pathAndQuery) const {
        if (pathAndQuery.rfind("/pages/redirect", 0) == 0 || pathAndQuery.rfind("/pages/binary", 0) == 0) return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
        return service_.httpBase() + pathAndQuery;
    }
    wagerin_service::Service& service() { return service_; }
    // The log belongs to the service alone. Requests to the redirector are not in it, so
    // wasRequested("/pages/redirect") stays false even after such a load.
    void clear() { service_.clearRequests(); }
    bool wasRequested(const std::string& path) const { return !service_.requestsTo(path).empty(); }
    // A header of the latest request to `path` ("" without one).
    std::string lastHeader(const std::string& path, const char* field) const {
        const auto requests = service_.requestsTo(path);
        // A text of its own keeps a page that was never fetched apart from one fetched without the
        // header. A test that expects "" for Cookie therefore fails if the load did not reach the
        // server.
        if (requests.empty()) return "<not requested>";
        // HTTP header names have no fixed case, hence the comparison without case. If a field is
        // repeated, the first one wins.
        for (const auto& [name, value] : requests.back().headers)
            if (strcasecmp(name.c_str(), field) == 0) return value;
        return "";
    }
    std::string lastCookieHeader(const std::string& path) const { return lastHeader(path, "Cookie"); }

private:
    wagerin_service::Service service_;
    httplib::Server redirector_;
    int port_ = 0;
    std::thread thread_;
};

struct Decision {
    std::string url;
    WebViewNavigationType type;
};

// Records every callback in order; refuses the URLs that `refuse` names.
class RecordingDelegate : public WebViewDelegate {
public:
    std::vector<Decision> decisions;
    std::vector<std::string> events;  // "start", "finish", "fail"
    std::vector<Error> errors;
    // Gets the absolute URL and returns true to refuse it. Left empty, it lets every navigation go
    // ahead.
    std::function<bool(const std::string&)> refuse;
    // Both run inside the view's callback, after the event has been recorded. A hook may therefore
    // ask the page something or drop the view, and the event still counts.
    std::function<void()> onFinish, onFail;

    bool webViewShouldStartLoadWithRequest(WebView&, const URLRequest& request, WebViewNavigationType type) override {
        // Recorded before refuse is consulted, so a refused URL is in decisions too. Tests wait
        // for a refusal with decided(), since no start, finish or fail need follow it.
        decisions.push_back({request.url().absoluteString(), type});
        return !refuse || !refuse(request.url().absoluteString());
    }
    void webViewDidStartLoad(WebView&) override { events.push_back("start"); }
    void webViewDidFinishLoad(WebView&) override {
        events.push_back("finish");
        if (onFinish) onFinish();
    }
    void webViewDidFailLoadWithError(WebView&, const Error& error) override {
        events.push_back("fail");
        // The error is stored in the same callback as its "fail" event, so a wait for
        // count("fail") == 1 may read errors[0] straight after. The two lists are cleared
        // separately, and a test that clears events still has the old errors.
        errors.push_back(error);
        if (onFail) onFail();
    }

    int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }
    bool decided(const std::string& url) const {
        return std::any_of(decisions.begin(), decisions.end(), [&](const Decision& d) { return d.url == url; });
    }
};

// Percent-encodes a query value.
std::string encoded(const std::string& text) {
    std::string out;
    // The unsigned type matters twice: isalnum() is undefined for negative values, and a negative
    // char would print as eight hex digits. For example "a b&c" becomes "a%20b%26c", so an & or ?
    // inside a target URL stays part of the one parameter.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

URLRequest request(const std::string& text) {
    auto url = URL::URLWithString(text);
    EXPECT_TRUE(url) << text;
    return URLRequest(*url);
}

// The servers are shared by the whole suite, while each test gets its own view and delegate. The
// fixture has to hold the delegate itself, because the view does not keep it alive.
class WebViewTest : public testing::Test {
protected:
    static void SetUpTestSuite() { site_ = new Site; }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override {
        // The cookie storage and the request log outlive a single test, so both are emptied before
        // the view exists. Otherwise a cookie or a request of an earlier test could decide the
        // outcome of this one.
        HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
        site_->clear();
        view = WebView::create({0, 0, 320, 480});
        delegate = std::make_shared<RecordingDelegate>();
        view->setDelegate(delegate);
    }
    void TearDown() override {
        view.reset();
        platform::runMainLoopFor(20ms);  // let the widgets go
    }

    // Loads and waits for the load's finish or failure.
    bool loadAndWait(const std::string& url) {
        // Finishes and failures are counted together, so a true result says that the load ended,
        // not that it succeeded. Callers look at events or errors for that. With one end already
        // recorded, the wait is for a total of two.
        const int before = delegate->count("finish") + delegate->count("fail");
        view->loadRequest(request(url));
        return waitForEnds(before + 1);
    }
    bool waitForEnds(int ends) {
        // The number is a total since events was last cleared, not a count of further ends. A
        // caller that clears events starts again from zero.
        return platform::runMainLoopUntil([&] { return delegate->count("finish") + delegate->count("fail") >= ends; }, kWait);
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
        return platform::runMainLoopUntil(condition, timeout);
    }

    static Site* site_;
    std::shared_ptr<WebView> view;
    std::shared_ptr<RecordingDelegate> delegate;
};
Site* WebViewTest::site_ = nullptr;

// ---------------------------------------------------------------------------

TEST_F(WebViewTest, LoadAsksTheDelegateThenReportsStartAndFinish) {
    const std::string url = site_->url("/pages/plain");
    EXPECT_FALSE(view->currentURL());
    URLRequest withHeader = request(url);
    withHeader.setValueForHTTPHeaderField("from-the-app", "X-Wagerin-Test");
    view->loadRequest(withHeader);
    // The load counts as under way as soon as loadRequest() returns, before the test has run the
    // main loop.
    EXPECT_TRUE(view->isLoading());
    ASSERT_TRUE(waitForEnds(1));
    EXPECT_EQ(site_->lastHeader("/pages/plain", "X-Wagerin-Test"), "from-the-app");

    ASSERT_EQ(delegate->decisions.size(), 1u);
    EXPECT_EQ(delegate->decisions[0].url, url);
    EXPECT_EQ(delegate->decisions[0].type, platform::ui::WebViewNavigationTypeOther);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish"}));
    EXPECT_FALSE(view->isLoading());
    ASSERT_TRUE(view->currentURL());
    EXPECT_EQ(view->currentURL()->absoluteString(), url);
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");
}

TEST_F(WebViewTest, EveryNavigationIsAskedWithItsType) {
    const std::string target = site_->url("/pages/plain");
    struct Case {
        std::string name, start;
        bool followLink;
        WebViewNavigationType expected;
        // Used as the total for waitForEnds(). A redirect has one end because its first URL never
        // becomes a page, while the other two cases show their start page first.
        int finishes;  // the first page's and the target's, or one for a redirect
    } cases[] = {
        {"server redirect", site_->url("/pages/redirect?to=" + encoded(target)), false, platform::ui::WebViewNavigationTypeOther, 1},
        {"script location", site_->url("/pages/navigate?to=" + encoded(target)), false, platform::ui::WebViewNavigationTypeOther, 2},
        {"followed link", site_->url("/pages/link?to=" + encoded(target)), true, platform::ui::WebViewNavigationTypeLinkClicked, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->decisions.clear();
        delegate->events.clear();
        // Returns at the first end. For the redirect that is already the target's, so the wait
        // below is met at once. For the script and the link it is the start page's, and the second
        // end is still to come.
        ASSERT_TRUE(loadAndWait(c.start));
        if (c.followLink) {
            // Without a matching link the call reports false and the page stays, so the real link
            // can still be followed next. Other tests find the same link by its id, "go".
            EXPECT_FALSE(view->followLink("no such link"));
            EXPECT_TRUE(view->followLink("Go"));  // by its text
        }
        ASSERT_TRUE(waitForEnds(c.finishes));
        EXPECT_EQ(view->currentURL()->absoluteString(), target);
        EXPECT_EQ(delegate->count("start"), c.finishes);
        ASSERT_GE(delegate->decisions.size(), 2u);
        EXPECT_EQ(delegate->decisions.front().url, c.start);
        EXPECT_EQ(delegate->decisions.back().url, target);
        EXPECT_EQ(delegate->decisions.back().type, c.expected);
    }

    // A link to a new window: asked as a link, shown in this view (there are no other windows).
    const std::string other = site_->url("/pages/close-button?value=1");
    delegate->decisions.clear();
    // The address is pasted into a script literal in single quotes, so it must not contain a quote
    // itself.
    view->stringByEvaluatingJavaScriptFromString(
        "var a = document.createElement('a'); a.id = 'blank'; a.target = '_blank'; a.href = '" + other +
        "'; a.textContent = 'New window'; document.body.appendChild(a);");
    // The events of the last case are still there. That case left two finishes, so the wait below
    // is for a third end, and the check for no failure covers the last case as well.
    const int finishes = delegate->count("finish");
    EXPECT_TRUE(view->followLink("blank"));
    ASSERT_TRUE(waitForEnds(finishes + 1));
    ASSERT_EQ(delegate->decisions.size(), 1u);
    EXPECT_EQ(delegate->decisions[0].url, other);
    EXPECT_EQ(delegate->decisions[0].type, platform::ui::WebViewNavigationTypeLinkClicked);
    EXPECT_EQ(view->currentURL()->absoluteString(), other);
    EXPECT_EQ(delegate->count("fail"), 0);
}

TEST_F(WebViewTest, RefusedNavigationsDoNotLoadAndAreNoFailure) {
    // The query gives the target a URL of its own for the delegate to compare, while the request
    // log is still asked by the bare path /pages/plain.
    const std::string target = site_->url("/pages/plain?refused");
    delegate->refuse = [&](const std::string& url) { return url == target; };
    const std::string starts[] = {
        target,                                              // the first load itself
        site_->url("/pages/redirect?to=" + encoded(target)),          // a server redirect
        site_->url("/pages/navigate?to=" + encoded(target)),          // a script location change
        site_->url("/pages/link?to=" + encoded(target)),              // a followed link (by id below)
    };
    for (const std::string& start : starts) {
        SCOPED_TRACE(start);
        view->loadRequest(request(start));
        if (start.find("/pages/link") != std::string::npos) {
            // The link exists only once its page is there, so the click has to wait for the
            // finish. The other starts reach the target without help.
            ASSERT_TRUE(waitFor([&] { return delegate->count("finish") > 0 && !view->isLoading(); }));
            EXPECT_TRUE(view->followLink("go"));
        }
        ASSERT_TRUE(waitFor([&] { return delegate->decided(target); }));
        ASSERT_TRUE(waitFor([&] { return !view->isLoading(); }));
        if (start == target) {
            // Checked for the first case only, when the view is new. Later rounds load start pages
            // of their own, which may well be showing when the target is refused.
            EXPECT_FALSE(view->currentURL());  // nothing is shown
        }
        // A request that should not happen cannot be waited for. The loop runs on for a while
        // instead, so that a wrongly started load would get to the server before the log is read.
        platform::runMainLoopFor(300ms);
        EXPECT_FALSE(site_->wasRequested("/pages/plain"));
        EXPECT_EQ(delegate->count("fail"), 0);
        // Without this, decided(target) would be true at once in the next round, from the refusal
        // in this one.
        delegate->decisions.clear();
        delegate->events.clear();
    }
}

TEST_F(WebViewTest, CustomSchemeNavigationReachesTheDelegate) {
    const std::string callback = "myapp://callback?code=1&state=s";
    delegate->refuse = [](const std::string& url) { return url.rfind("myapp:", 0) == 0; };
    // The callback's own & is encoded, so the whole address reaches the page as one parameter. The
    // end waited for here is the start page's, and the custom scheme is decided separately.
    ASSERT_TRUE(loadAndWait(site_->url("/pages/navigate?to=" + encoded(callback))));
    ASSERT_TRUE(waitFor([&] { return delegate->decided(callback); }));
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(delegate->count("fail"), 0);
    // The refused address did not replace the page, so the view still reports the loopback host.
    EXPECT_EQ(view->currentURL()->host(), "127.0.0.1");
}

TEST_F(WebViewTest, ScriptResultsAsText) {
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    // Whole numbers come without a decimal part. A script that gives undefined or null, throws or
    // does not parse yields the same empty text, so a caller cannot tell a failed script from one
    // without a value.
    const std::pair<const char*, const char*> cases[] = {
        {"6 * 7", "42"},
        {"1.5", "1.5"},
        {"'text ' + 'joined'", "text joined"},
        {"true", "true"},
        {"undefined", ""},
        {"null", ""},
        {"window.not_defined_anywhere", ""},
        {"throw new Error('boom')", ""},
        {"syntax error here(", ""},
        {"document.getElementsByTagName('p')[0].textContent", "A plain page."},
    };
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString(script), expected) << script;
}

TEST_F(WebViewTest, AnAnswerLaterThanAShortWaitStillCounts) {
    // The page's own thread is busy for 3 s when the question comes, as on
    // a loaded machine; the answer comes late, within the page's time-out.
    const std::string target = site_->url("/pages/plain");
    // The time-out of 0 puts the loop off until this script has returned, so 'busy' comes back at
    // once and the page's thread blocks just afterwards for 3000 ms.
    const std::string busy =
        "setTimeout(function () { var end = Date.now() + 3000; while (Date.now() < end) {} }, 0); 'busy'";
    ASSERT_TRUE(loadAndWait(site_->url("/pages/link?to=" + encoded(target))));
    ASSERT_EQ(view->stringByEvaluatingJavaScriptFromString(busy), "busy");
    platform::runMainLoopFor(300ms);  // the page's thread is in its busy wait
    // About 2.7 s of the busy loop are left at this point, after the 300 ms above. The call has to
    // wait them out and still give the title, not an empty text.
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Link");

    ASSERT_EQ(view->stringByEvaluatingJavaScriptFromString(busy), "busy");
    platform::runMainLoopFor(300ms);
    EXPECT_TRUE(view->followLink("go"));
    ASSERT_TRUE(waitFor([&] { return delegate->decided(target) && !view->isLoading(); }));
    platform::runMainLoopFor(300ms);
    // If the late answer led to the click being sent again, the target would be decided twice. The
    // extra 300 ms above leave time for such a second click to show.
    EXPECT_EQ(std::count_if(delegate->decisions.begin(), delegate->decisions.end(),
                            [&](const Decision& d) { return d.url == target; }),
              1);  // the link was followed once
    EXPECT_EQ(view->currentURL()->absoluteString(), target);
}

TEST_F(WebViewTest, ADelegateThatAsksThePageOnFinishGetsItsAnswer) {
    // The page controller asks the page about its close button when the load
    // finishes; the answer must be able to come from inside that callback.
    std::vector<std::string> titles;
    // The call waits for the page's answer from within a callback of the same main loop, so the
    // loop has to run nested here. One title per load also shows that the finish is reported once
    // each time.
    delegate->onFinish = [&] { titles.push_back(view->stringByEvaluatingJavaScriptFromString("document.title")); };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loadAndWait(site_->url("/pages/plain?n=" + std::to_string(i))));
    EXPECT_EQ(titles, std::vector<std::string>(5, "Plain"));
}

TEST_F(WebViewTest, ScriptThatNeverEndsGivesEmptyTextAtThePagesTimeOutWhileTheLoopRuns) {
    // A script that loops, and a page whose own script loops while it loads.
    for (const bool pageLoops : {false, true}) {
        SCOPED_TRACE(pageLoops ? "page loops" : "script loops");
        std::string script = "for (;;) {}";
        if (pageLoops) {
            view->loadRequest(request(site_->url("/pages/loop")));
            // Until the page's script runs, the previous page answers.
            ASSERT_TRUE(waitFor([&] { return view->stringByEvaluatingJavaScriptFromString("document.title") == ""; }, 10s));
            script = "1 + 1";
        } else {
            URLRequest shortTimeOut = request(site_->url("/pages/plain"));
            // The time-out of the page's request also bounds the scripts run on that page later.
            // The measurement below relies on it, with at least 3 s and less than 10 s.
            shortTimeOut.setTimeoutInterval(3);
            view->loadRequest(shortTimeOut);
            ASSERT_TRUE(waitForEnds(1));
        }
        bool timerRan = false;
        // The timer can fire during the evaluation only if the waiting call keeps the main loop
        // running, which is what timerRan shows.
        platform::scheduleTimer(100ms, [&] { timerRan = true; });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString(script), "");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 10s);
        if (!pageLoops) {
            EXPECT_GE(took, 3s);  // the page's own time-out
            EXPECT_TRUE(timerRan);
        }  // else the hung page's process was ended during the load: "" at once

        // Another view works meanwhile, and so does this one's next load.
        auto other = WebView::create({0, 0, 100, 100});
        auto otherDelegate = std::make_shared<RecordingDelegate>();
        other->setDelegate(otherDelegate);
        other->loadRequest(request(site_->url("/pages/plain")));
        ASSERT_TRUE(waitFor([&] { return otherDelegate->count("finish") == 1; }));
        EXPECT_EQ(other->stringByEvaluatingJavaScriptFromString("2 + 2"), "4");

        // Clears whatever the hung page or script left behind, so that the exact sequence below
        // belongs to the next load alone.
        delegate->events.clear();
        ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish"}));
        EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("3 + 3"), "6");
    }
}

TEST_F(WebViewTest, CookiesTravelBothWays) {
    auto& storage = HTTPCookieStorage::sharedHTTPCookieStorage();

    // Set by the page: in the shared storage when the delegate hears of the finish.
    bool seenAtFinish = false;
    // Looks at the storage at the moment of the callback. A check after the wait would also pass
    // if the cookie arrived later than the finish.
    delegate->onFinish = [&] {
        for (const HTTPCookie& c : storage.cookies())
            if (c.name == "session" && c.value == "abc") seenAtFinish = true;
    };
    ASSERT_TRUE(loadAndWait(site_->url("/pages/set-cookie?name=session&value=abc")));
    EXPECT_TRUE(seenAtFinish);
    delegate->onFinish = nullptr;

    // Put in the shared storage: sent with the next load, with the page's own.
    HTTPCookie mine;
    mine.name = "mine";
    mine.value = "42";
    // The domain carries no port, so the cookie fits the service on whichever port it got.
    mine.domain = "127.0.0.1";
    storage.setCookie(mine);
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    // The order of cookies within the header is left open, hence a search for each pair rather
    // than a comparison of the whole text.
    std::string sent = site_->lastCookieHeader("/pages/plain");
    EXPECT_NE(sent.find("mine=42"), std::string::npos) << sent;
    EXPECT_NE(sent.find("session=abc"), std::string::npos) << sent;

    // Deleted from the shared storage: no longer sent.
    for (const HTTPCookie& c : storage.cookies())
        if (c.name == "session") storage.deleteCookie(c);
    // After the clearing, the header read below can come only from the new load. The check for
    // mine=42 matters here too, as the text for a page that was not requested contains no session=
    // either.
    site_->clear();
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    sent = site_->lastCookieHeader("/pages/plain");
    EXPECT_EQ(sent.find("session="), std::string::npos) << sent;
    EXPECT_NE(sent.find("mine=42"), std::string::npos) << sent;

    // Set by a redirect that the delegate refuses: in the shared storage too.
    delegate->refuse = [](const std::string& url) { return url.rfind("myapp:", 0) == 0; };
    // Encoded, the pair becomes redirected%3Dyes, and the redirector decodes it again for
    // Set-Cookie. The refused redirect leads to no finish to wait for, so the storage itself is
    // polled.
    view->loadRequest(request(site_->url("/pages/redirect?cookie=" + encoded("redirected=yes") + "&to=" +
                                         encoded("myapp://callback?code=1"))));
    EXPECT_TRUE(waitFor([&] {
        const auto held = storage.cookies();
        return std::any_of(held.begin(), held.end(), [](const HTTPCookie& c) { return c.name == "redirected" && c.value == "yes"; });
    }, 5s));
    EXPECT_EQ(delegate->count("fail"), 0);

    // Deleting the rest is kept by the next finished load too.
    storage.deleteAllCookies();
    site_->clear();
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    EXPECT_TRUE(storage.cookies().empty());
    // An empty text means that the page was fetched without a Cookie header. Had the load not
    // reached the server, the text would be a different one.
    EXPECT_EQ(site_->lastCookieHeader("/pages/plain"), "");
}

// What a page sets in the engine's jar reaches the shared storage by the
// storage's rules: a plain page's cookie does not replace a Secure one that
// the storage took (from an https reply) after the jar was last filled.
TEST_F(WebViewTest, CookiesFromTheEngineKeepTheSecureRule) {
    auto& storage = HTTPCookieStorage::sharedHTTPCookieStorage();
    const std::string setter = site_->url("/pages/set-cookie?name=sid&value=fixed");
    // The order is the point of the test: first a load by the app, then the Secure cookie into the
    // storage, then a navigation begun by the page. The cookie set by the plain page thus meets
    // one that came in between.
    ASSERT_TRUE(loadAndWait(site_->url("/pages/link?to=" + encoded(setter))));
    // The reply is given an https address on the same host as the plain page, so both cookies have
    // the same name, host and path and compete for one place.
    storage.setCookiesFromResponseHeaders({{"Set-Cookie", "sid=s3cure; Secure; Path=/"}},
                                          *URL::URLWithString(site_->service().httpsBase() + "/authorize"));
    ASSERT_EQ(storage.cookies().size(), 1u);
    EXPECT_TRUE(view->followLink("go"));
    ASSERT_TRUE(waitFor([&] { return delegate->count("finish") >= 2 && !view->isLoading(); }));
    ASSERT_TRUE(site_->wasRequested("/pages/set-cookie"));
    const auto held = storage.cookies();
    // One cookie means that the plain one neither replaced the Secure one nor was stored beside
    // it.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].value, "s3cure");
    EXPECT_TRUE(held[0].secure);

    // A cookie of another name from the same page is taken.
    site_->clear();
    ASSERT_TRUE(loadAndWait(site_->url("/pages/set-cookie?name=other&value=1")));
    EXPECT_EQ(storage.cookies().size(), 2u);
}

void expectPeerTrustError(const RecordingDelegate& delegate, const std::string& url) {
    // Exactly one error is expected, so callers clear errors before a further load. A failed
    // ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(delegate.errors.size(), 1u);
    const Error& e = delegate.errors[0];
    EXPECT_EQ(e.domain, platform::kURLErrorDomain);
    EXPECT_EQ(e.code, platform::URLErrorServerCertificateUntrusted);
    // Has to come before the lookup below, since operator[] on a const JSON object is undefined
    // for a key that is missing.
    ASSERT_TRUE(e.userInfo.contains(platform::kURLErrorFailingURLPeerTrustErrorKey));
    EXPECT_FALSE(e.userInfo[platform::kURLErrorFailingURLPeerTrustErrorKey].get<std::string>().empty());
    EXPECT_EQ(e.userInfo.value(platform::kURLErrorFailingURLStringKey, ""), url);
    EXPECT_FALSE(e.userInfo.value(platform::kLocalizedDescriptionKey, "").empty());
}

TEST_F(WebViewTest, UntrustedCertificateIsThePeerTrustError) {
    const std::string url = site_->service().untrustedHttpsBase() + "/pages/plain";
    ASSERT_TRUE(loadAndWait(url));
    expectPeerTrustError(*delegate, url);
    EXPECT_EQ(delegate->count("finish"), 0);
    // The certificate is refused during the TLS handshake, before any HTTP request is sent, so the
    // server's log stays empty.
    EXPECT_FALSE(site_->wasRequested("/pages/plain"));

    // Also after a page from elsewhere, with and without cookies to hand over.
    for (bool withCookie : {false, true}) {
        SCOPED_TRACE(withCookie ? "with a cookie" : "without cookies");
        if (withCookie) {
            HTTPCookie cookie;
            cookie.name = "kept";
            cookie.value = "1";
            cookie.domain = "127.0.0.1";
            HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);
        }
        ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
        // Only the errors are cleared. loadAndWait() works from the count it finds, so the events
        // of earlier loads do no harm.
        delegate->errors.clear();
        ASSERT_TRUE(loadAndWait(url));
        expectPeerTrustError(*delegate, url);
    }
}

TEST_F(WebViewTest, TestCAIsTrustedOnlyForTheNamedHosts) {
    auto& service = site_->service();
    const std::string trustedURL = service.httpsBase() + "/pages/plain";
    // Same server, port and certificate, reached by another host name, so the name is the one
    // thing that differs from the trusted URL.
    const std::string otherHostURL = "https://localhost:" + std::to_string(service.httpsPort()) + "/pages/plain";

    // The URL loader's trusted CA files are not the web view's.
    platform::URLConnection::addTrustedCAFile(service.caFile());
    ASSERT_TRUE(loadAndWait(trustedURL));
    expectPeerTrustError(*delegate, trustedURL);

    // The refusal above has to be checked before this call. It is static and comes after the view
    // was created, yet the same view follows it at its next load.
    WebView::trustCAForHosts(service.caFile(), {"127.0.0.1"});
    delegate->errors.clear();
    delegate->events.clear();
    delegate->decisions.clear();
    URLRequest withHeader = request(trustedURL);
    withHeader.setValueForHTTPHeaderField("kept", "X-Wagerin-Test");
    view->loadRequest(withHeader);
    ASSERT_TRUE(waitForEnds(1));
    // The header survives the second attempt that the trusted certificate needs, so the page
    // receives the app's request as it was made.
    EXPECT_EQ(site_->lastHeader("/pages/plain", "X-Wagerin-Test"), "kept");
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish"}));
    EXPECT_EQ(delegate->decisions.size(), 1u);  // the retry with the trusted certificate is not a new navigation
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");

    // The same certificate names localhost too, but that host was not named.
    delegate->events.clear();
    // The errors were cleared before the successful load, which added none, so the helper finds
    // exactly the one from this load.
    ASSERT_TRUE(loadAndWait(otherHostURL));
    expectPeerTrustError(*delegate, otherHostURL);

    // And a certificate from another CA stays refused on the named host.
    delegate->errors.clear();
    const std::string untrustedURL = service.untrustedHttpsBase() + "/pages/plain";
    ASSERT_TRUE(loadAndWait(untrustedURL));
    expectPeerTrustError(*delegate, untrustedURL);
}

// TLS 1.2 at least: pages from servers capped at TLS 1.0 and 1.1 fail as a
// secure-connection failure and get no request, though the servers speak
// those versions; a server capped at 1.2 shows its page.
TEST_F(WebViewTest, NothingBelowTLS12) {
    // The three functions give the shared TLS check the web view's way to trust a CA, to see a
    // load refused and to see one succeed. An ASSERT that fails inside one of them leaves that
    // function, not the test.
    testing_support::checkTLSFloor({
        .trust = [](const std::string& caFile) { WebView::trustCAForHosts(caFile, {"127.0.0.1"}); },
        .refused =
            [&](const std::string& url) {
                delegate->events.clear();
                delegate->errors.clear();
                ASSERT_TRUE(loadAndWait(url));
                EXPECT_EQ(delegate->count("finish"), 0);
                ASSERT_EQ(delegate->errors.size(), 1u);
                EXPECT_EQ(delegate->errors[0].domain, platform::kURLErrorDomain);
                // This code is not the one for an untrusted certificate, so a load that failed
                // over its certificate would not pass as one refused for its TLS version.
                EXPECT_EQ(delegate->errors[0].code, platform::URLErrorSecureConnectionFailed)
                    << delegate->errors[0].userInfo.dump();
            },
        .reached =
            [&](const std::string& url) {
                delegate->events.clear();
                ASSERT_TRUE(loadAndWait(url));
                EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "finish"}));
                EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Capped");
            },
    });
}

// A page served over https cannot send the view to plain http (by a link,
// a script or a redirect): the load is not made, the delegate is not asked
// and the page stays. From an http page, and by the app's own load, http
// still loads.
TEST_F(WebViewTest, NoDowngradeFromHTTPSToHTTP) {
    auto& service = site_->service();
    WebView::trustCAForHosts(service.caFile(), {"127.0.0.1"});
    const std::string target = site_->url("/pages/plain?downgrade");
    // The cases mean something only if the target really is plain http.
    ASSERT_EQ(target.rfind("http:", 0), 0u);
    const std::string https = service.httpsBase();
    const struct {
        std::string start;
        const char* stays;  // the title of the page that stays, or nullptr (a redirect shows nothing)
    } cases[] = {
        {https + "/pages/link?to=" + encoded(target), "Link"},
        {https + "/pages/navigate?to=" + encoded(target), "Navigate"},
        {https + "/pages/redirect?to=" + encoded(target), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        site_->clear();
        delegate->decisions.clear();
        // Made anew in each round, so the wait below is not met by the message of the round
        // before.
        platform::LogCapture log;
        view->loadRequest(request(c.start));
        if (c.stays) {
            ASSERT_TRUE(waitFor([&] { return delegate->count("finish") > 0 && !view->isLoading(); }));
            if (c.start.find("/pages/link") != std::string::npos) {
                EXPECT_TRUE(view->followLink("go"));
            }
        }
        // The refusal reaches the app through no callback, which leaves the log as the signal to
        // wait for. A change to the wording of that message has to be made here as well.
        ASSERT_TRUE(waitFor([&] { return log.contains("refused a navigation from a page served over https to http"); }));
        ASSERT_TRUE(waitFor([&] { return !view->isLoading(); }));
        platform::runMainLoopFor(300ms);
        EXPECT_FALSE(site_->wasRequested("/pages/plain"));
        // Here the view refuses by itself. When the delegate refuses, the URL does appear in its
        // decisions.
        EXPECT_FALSE(delegate->decided(target));
        EXPECT_EQ(delegate->count("fail"), 0);
        if (c.stays) {
            ASSERT_TRUE(view->currentURL());
            EXPECT_EQ(view->currentURL()->scheme(), "https");
            EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), c.stays);
        }
        // The next round waits for a finish count above zero, which this round's finish would
        // already satisfy.
        delegate->events.clear();
    }

    // The app itself may load http after an https page.
    site_->clear();
    ASSERT_TRUE(loadAndWait(target));
    EXPECT_TRUE(site_->wasRequested("/pages/plain"));
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");

    // From an http page, a link and a redirect to http load.
    for (const std::string& start : {site_->url("/pages/link?to=" + encoded(target)),
                                     site_->url("/pages/redirect?to=" + encoded(target))}) {
        SCOPED_TRACE(start);
        site_->clear();
        delegate->events.clear();
        view->loadRequest(request(start));
        const bool link = start.find("/pages/link") != std::string::npos;
        if (link) {
            ASSERT_TRUE(waitFor([&] { return delegate->count("finish") > 0 && !view->isLoading(); }));
            EXPECT_TRUE(view->followLink("go"));
        }
        // Following the link takes two finishes, the link page's and the target's. The redirect
        // takes one, because only the target becomes a page.
        ASSERT_TRUE(waitFor([&] { return !view->isLoading() && delegate->count("finish") >= (link ? 2 : 1); }));
        EXPECT_TRUE(site_->wasRequested("/pages/plain"));
        EXPECT_TRUE(delegate->decided(target));
        EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");
    }
}

TEST_F(WebViewTest, ContentThatCannotBeShownFailsAndIsNotDownloaded) {
    const std::string url = site_->url("/pages/binary");
    ASSERT_TRUE(loadAndWait(url));
    // A reply that cannot be shown ends the load with one ordinary error. The test fixes its
    // domain and URL and leaves the code open.
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].domain, platform::kURLErrorDomain);
    EXPECT_EQ(delegate->errors[0].userInfo.value(platform::kURLErrorFailingURLStringKey, ""), url);
    EXPECT_FALSE(view->isLoading());
}

// The address leaves the port at 0, so the kernel picks an unused one on bind and getsockname()
// reads it back. The socket never listens and is closed again, so a connection to the port is
// refused. The port is held in network byte order: bytes 1F 90 become 8080 through ntohs().
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(WebViewTest, RefusedConnectionIsCannotConnectToHost) {
    const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
    ASSERT_TRUE(loadAndWait(url));
    ASSERT_EQ(delegate->errors.size(), 1u);
    const Error& e = delegate->errors[0];
    EXPECT_EQ(e.domain, platform::kURLErrorDomain);
    EXPECT_EQ(e.code, platform::URLErrorCannotConnectToHost);
    EXPECT_EQ(e.userInfo.value(platform::kURLErrorFailingURLStringKey, ""), url);
    EXPECT_FALSE(e.userInfo.value(platform::kLocalizedDescriptionKey, "").empty());
    // The trust key marks certificate failures, so an ordinary connection failure must not carry
    // it.
    EXPECT_FALSE(e.userInfo.contains(platform::kURLErrorFailingURLPeerTrustErrorKey));
    EXPECT_FALSE(view->isLoading());

    // The view can load again.
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    EXPECT_EQ(delegate->events.back(), "finish");
}

TEST_F(WebViewTest, TimedOutStoppedAndReplacedLoads) {
    URLRequest slow = request(site_->url("/pages/slow?ms=4000"));
    slow.setTimeoutInterval(0.3);
    const auto started = std::chrono::steady_clock::now();
    view->loadRequest(slow);
    ASSERT_TRUE(waitForEnds(1));
    // The page would answer after 4 s. An end within 3 s can therefore come only from the time-out
    // of 0.3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].code, platform::URLErrorTimedOut);
    EXPECT_EQ(delegate->errors[0].userInfo.value(platform::kURLErrorFailingURLStringKey, ""), slow.url().absoluteString());
    EXPECT_FALSE(view->isLoading());

    // A page that answers in time loads; stopping a load reports nothing.
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    EXPECT_EQ(delegate->events.back(), "finish");
    view->loadRequest(request(site_->url("/pages/slow?ms=1000")));
    // Waits until the server has the request, so that stopLoading() meets a load that is truly
    // under way.
    ASSERT_TRUE(waitFor([&] { return site_->wasRequested("/pages/slow"); }));
    view->stopLoading();
    EXPECT_FALSE(view->isLoading());
    // Longer than the 1000 ms the page takes, so an answer to the stopped load would have arrived
    // by the time the counts are read. The one failure is the time-out's and the one finish is the
    // plain page's.
    platform::runMainLoopFor(1500ms);
    EXPECT_EQ(delegate->count("fail"), 1);
    EXPECT_EQ(delegate->count("finish"), 1);

    // A load replaced by another: only the new one is reported.
    delegate->events.clear();
    view->loadRequest(request(site_->url("/pages/slow?ms=800")));
    ASSERT_TRUE(waitFor([&] { return delegate->count("start") == 1; }));
    view->loadRequest(request(site_->url("/pages/plain")));
    ASSERT_TRUE(waitForEnds(1));
    // The replaced page would answer after 800 ms. Waiting past that shows that its late answer
    // adds neither a finish nor a failure to the list.
    platform::runMainLoopFor(1200ms);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"start", "start", "finish"}));
    EXPECT_EQ(view->currentURL()->absoluteString(), site_->url("/pages/plain"));
}

// The web processes WebKit started for this test program (under its sandbox).
std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories in /proc have purely numeric names, and the rest is skipped. This
        // also makes std::stoi() below fit for the name.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // Linux keeps at most 15 characters of a command name, so WebKitWebProcess appears without
        // its last letter. If the process has ended meanwhile, the text is empty and the entry is
        // skipped.
        if (command.rfind("WebKitWebProces", 0) != 0) continue;
        // Walk up the parents to this process.
        pid_t pid = std::stoi(name);
        // A sandbox puts helper processes in between, so the web process need not be a direct
        // child. The walk goes up at most eight levels and stops at process 1.
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name in parentheses may itself contain spaces or parentheses, so the
            // fields are read after the last one. From "4321 (a) b) S 1200 ..." the text after it
            // is "S 1200 ...", which gives state S and parent 1200.
            const auto close = line.rfind(')');
            if (close == std::string::npos) break;
            char state;
            pid_t parent = 0;
            std::istringstream(line.substr(close + 2)) >> state >> parent;
            if (parent == getpid()) {
                // Adds the process the walk began with. By now pid may be one of the helpers above
                // it.
                found.push_back(std::stoi(name));
                break;
            }
            pid = parent;
        }
    }
    return found;
}

TEST_F(WebViewTest, KilledWebProcessFailsTheLoadAndTheViewLoadsAgain) {
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    view->loadRequest(request(site_->url("/pages/slow?ms=3000")));
    ASSERT_TRUE(waitFor([&] { return site_->wasRequested("/pages/slow"); }));
    const auto pids = webProcesses();
    ASSERT_FALSE(pids.empty());
    // All of them are ended, because nothing here tells which process serves this view. The load
    // is under way at that moment, since the server already has its request.
    for (pid_t pid : pids) kill(pid, SIGKILL);

    ASSERT_TRUE(waitFor([&] { return delegate->count("fail") == 1; }));
    EXPECT_EQ(delegate->errors[0].code, platform::URLErrorNetworkConnectionLost);
    EXPECT_FALSE(view->isLoading());

    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    EXPECT_EQ(delegate->events.back(), "finish");
    EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");
}

TEST_F(WebViewTest, PageThatAllocatesWithoutEndLosesItsProcessAndTheViewLoadsAgain) {
    view->loadRequest(request(site_->url("/pages/alloc")));
    // The page first has to use up its memory, which can take longer than an ordinary load, hence
    // a limit of its own in place of kWait.
    ASSERT_TRUE(waitFor([&] { return delegate->count("fail") == 1; }, 60s));
    EXPECT_EQ(delegate->errors[0].code, platform::URLErrorNetworkConnectionLost);
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    EXPECT_EQ(delegate->events.back(), "finish");
}

TEST_F(WebViewTest, GoneDelegateOrViewHearsNothingAndNothingCrashes) {
    // The delegate goes before the callbacks arrive.
    int calls = 0;
    delegate->onFinish = [&] { ++calls; };
    view->loadRequest(request(site_->url("/pages/set-cookie?name=late&value=1")));
    // This was the only owner, so the view has nobody left to tell. From here on waitForEnds()
    // cannot be used, since it reads the delegate, and the test watches isLoading() instead.
    delegate.reset();
    ASSERT_TRUE(waitFor([&] { return !view->isLoading(); }));
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(view->delegate());

    // The view goes while a load and a cookie hand-over are under way.
    view->loadRequest(request(site_->url("/pages/slow?ms=300")));
    view.reset();
    // Longer than the 300 ms of the slow page, so its answer arrives after the view has gone.
    platform::runMainLoopFor(600ms);

    // The view is dropped from inside its delegate's failure callback.
    auto dropping = std::make_shared<RecordingDelegate>();
    auto doomed = WebView::create({0, 0, 100, 100});
    doomed->setDelegate(dropping);
    // The view is destroyed while it is still inside the call to its delegate. After that call
    // returns, it must not touch its own members.
    dropping->onFail = [&] { doomed.reset(); };
    doomed->loadRequest(request("http://127.0.0.1:" + std::to_string(freePort()) + "/"));
    ASSERT_TRUE(waitFor([&] { return !doomed; }));
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(dropping->count("fail"), 1);
}

TEST_F(WebViewTest, FrameSizesThePage) {
    view->setFrame({0, 0, 300, 200});
    ASSERT_TRUE(loadAndWait(site_->url("/pages/plain")));
    // Polled, because the page may take up the new size some time after the load has finished.
    EXPECT_TRUE(waitFor([&] { return view->stringByEvaluatingJavaScriptFromString("window.innerWidth + 'x' + window.innerHeight") == "300x200"; }, 5s));
}

// Without a display the engine cannot start: loads fail, nothing crashes.
// Runs itself again in a child process that has no display.
TEST(WebViewWithoutDisplay, LoadsFailAndNothingCrashes) {
    // The variable marks the child process, which runs the checks and returns. Without it the
    // child would start a child of its own, and so on.
    if (getenv("WAGERIN_WEB_NO_DISPLAY_CHILD")) {
        platform::LogCapture log;
        auto view = WebView::create({0, 0, 100, 100});
        auto delegate = std::make_shared<RecordingDelegate>();
        view->setDelegate(delegate);
        view->loadRequest(request("http://127.0.0.1:9/"));
        ASSERT_TRUE(platform::runMainLoopUntil([&] { return delegate->count("fail") == 1; }, 5s));
        EXPECT_EQ(delegate->errors[0].domain, platform::kURLErrorDomain);
        EXPECT_EQ(delegate->errors[0].userInfo.value(platform::kURLErrorFailingURLStringKey, ""), "http://127.0.0.1:9/");
        EXPECT_FALSE(view->isLoading());
        EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("1 + 1"), "");
        EXPECT_FALSE(view->followLink("go"));
        EXPECT_TRUE(log.contains("no display"));
        return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The variables that lead to a display are left out, along with the one that names the GDK
        // backend, so the child does not find the parent's display through its environment.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("GDK_BACKEND=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("WAGERIN_WEB_NO_DISPLAY_CHILD=1");
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must be complete before this loop and
    // must not change until the child has been started. The null pointer after them ends the list.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The link leads to the running program itself, whatever the working directory or the name it
    // was started by. The filter then limits the child to this one suite.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=WebViewWithoutDisplay.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    // posix_spawn() returns an error number rather than setting errno, so 0 is the success value.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // With WNOHANG, waitpid() gives 0 while the child still runs and its process id once it has
    // ended. Polling every 20 ms allows a deadline of 30 s, well above the 5 s the child itself
    // waits for its failure.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // After the kill the child is waited for once more, so that no zombie process remains.
            waitpid(child, &status, 0);
            FAIL() << "the child without a display did not end";
        }
        std::this_thread::sleep_for(20ms);
    }
    // False if a signal ended the child, as in a crash. The exit status has a meaning only after
    // this check, and 0 says that all of the child's expectations held.
    ASSERT_TRUE(WIFEXITED(status)) << "the child without a display crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
