// The web view over WebKitGTK 4.1.
//
// Every WebView shares one WebKitWebContext built on one ephemeral
// WebKitWebsiteDataManager, so WebKit keeps nothing on disk and its cookie
// jar is ours to keep in step with the shared cookie storage: before each
// loadRequest the jar is replaced by the storage's cookies, and after each
// finished load what the page changed in the jar is copied back.
//
// WebKit calls back from signal handlers and async completions. A delegate
// may destroy the WebView from inside any callback, so every handler checks
// the view's alive token after calling out and async completions carry a weak
// reference to it.
#include "platform/web/web_view.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/cookies.h"

namespace platform::ui {

namespace {

constexpr auto kScriptWait = std::chrono::milliseconds(2000);
constexpr guint kWebProcessMemoryLimitMB = 1024;

// ---------------------------------------------------------------------------
// Process-wide engine state (main thread only).

// WebKit's network process speaks TLS through GIO's GnuTLS backend, which
// takes its protocol versions from this variable: nothing below TLS 1.2, on
// top of whatever the environment asked for. Set before main, while no other
// thread reads the environment, and inherited by the network process.
[[maybe_unused]] const bool kTLSFloorSet = [] {
    constexpr const char* kFloor = "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";
    const char* given = getenv("G_TLS_GNUTLS_PRIORITY");
    const std::string priority = given && *given ? std::string(given) + ":" + kFloor : std::string("NORMAL:%COMPAT:") + kFloor;
    return setenv("G_TLS_GNUTLS_PRIORITY", priority.c_str(), 1) == 0;
}();

bool gtkReady() {
    static const bool ready = [] {
        if (gtk_init_check(nullptr, nullptr)) return true;
        platform::log("WebView: no display could be opened (set DISPLAY or run under xvfb-run); web views will fail to load");
        return false;
    }();
    return ready;
}

WebKitWebContext* sharedContext() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
        webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
        // A page that allocates without end loses its web process, not the machine.
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMB);
        webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
        webkit_memory_pressure_settings_set_poll_interval(memory, 0.5);
        WebKitWebContext* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                                "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
        g_object_unref(manager);  // the context keeps it
        // Page scripts run in a sandboxed web process.
        webkit_web_context_set_sandbox_enabled(ctx, TRUE);
        // Pages come from the server each time, not from a page cache.
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return ctx;
    }();
    return context;
}

// A page script that allocates in a loop never lets WebKit's own memory check
// run (it shares the web process's main thread), so a watchdog here stops any
// of our web processes that grows past the limit. WebKit then reports the
// process as gone, and its view fails the load.
void collectWebProcesses(pid_t pid, int depth, std::vector<pid_t>& found) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("WebKitWebProces", 0) == 0)  // the kernel keeps 15 characters
                found.push_back(child);
            else if (depth < 4)  // the sandbox puts a few launchers in between
                collectWebProcesses(child, depth + 1, found);
        }
    }
}

int& liveWebViews() {
    static int count = 0;
    return count;
}

void watchWebProcesses() {
    static guint source = 0;
    if (source) return;
    source = g_timeout_add(250, [](gpointer) -> gboolean {
        if (liveWebViews() == 0) {
            source = 0;
            return G_SOURCE_REMOVE;
        }
        std::vector<pid_t> pids;
        collectWebProcesses(getpid(), 0, pids);
        const long page = sysconf(_SC_PAGESIZE);
        for (pid_t pid : pids) {
            std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
            long size = 0, resident = 0;
            if (!(statm >> size >> resident)) continue;
            if (static_cast<unsigned long long>(resident) * page > kWebProcessMemoryLimitMB * 1024ull * 1024ull) {
                platform::log("WebView: a web process passed its memory limit and was stopped");
                kill(pid, SIGKILL);
            }
        }
        return G_SOURCE_CONTINUE;
    }, nullptr);
}

WebKitCookieManager* cookieManager() {
    return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(sharedContext()));
}

// CAs trusted for named hosts only.
struct HostTrust {
    std::vector<GTlsCertificate*> cas;  // owned for the process's life
    std::vector<std::string> hosts;     // lower case
};
std::vector<HostTrust>& hostTrusts() {
    static auto* trusts = new std::vector<HostTrust>;  // never destroyed: it holds the CAs for the process's life
    return *trusts;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The host of a URL without IPv6 brackets, lower case.
std::string bareHost(const URL& url) {
    std::string host = lower(url.host().value_or(""));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// True when `cert` verifies against a CA trusted for `host` (identity included).
bool verifiesForTrustedHost(GTlsCertificate* cert, const URL& url) {
    const std::string host = bareHost(url);
    if (host.empty()) return false;
    guint16 port = 443;
    if (url.port()) {
        try {
            port = static_cast<guint16>(std::stoi(*url.port()));
        } catch (...) {
            return false;
        }
    }
    GSocketConnectable* identity = g_network_address_new(host.c_str(), port);
    bool ok = false;
    for (const HostTrust& trust : hostTrusts()) {
        if (std::find(trust.hosts.begin(), trust.hosts.end(), host) == trust.hosts.end()) continue;
        for (GTlsCertificate* ca : trust.cas) {
            if (g_tls_certificate_verify(cert, identity, ca) == 0) {
                ok = true;
                break;
            }
        }
        if (ok) break;
    }
    g_object_unref(identity);
    return ok;
}

std::string describeCertificate(GTlsCertificate* cert, GTlsCertificateFlags errors) {
    std::string text = "The server's certificate is not trusted:";
    struct Reason {
        GTlsCertificateFlags flag;
        const char* text;
    };
    static const Reason reasons[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, " its issuer is not a trusted certificate authority;"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, " it does not match the host;"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, " it is not valid yet;"},
        {G_TLS_CERTIFICATE_EXPIRED, " it has expired;"},
        {G_TLS_CERTIFICATE_REVOKED, " it has been revoked;"},
        {G_TLS_CERTIFICATE_INSECURE, " its algorithm is insecure;"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, " it could not be verified;"},
    };
    bool any = false;
    for (const Reason& r : reasons) {
        if (errors & r.flag) {
            text += r.text;
            any = true;
        }
    }
    if (!any) text += " it could not be verified;";
    text.pop_back();
    text += ".";
    if (cert) {
        gchar* subject = g_tls_certificate_get_subject_name(cert);
        gchar* issuer = g_tls_certificate_get_issuer_name(cert);
        if (subject) text += std::string(" Subject: ") + subject + ".";
        if (issuer) text += std::string(" Issuer: ") + issuer + ".";
        g_free(subject);
        g_free(issuer);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Cookies between the shared storage and WebKit's jar.

SoupCookie* toSoup(const HTTPCookie& c) {
    // A domain with a leading dot is a domain cookie; any other is host-only.
    SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(),
                                         c.path.empty() ? "/" : c.path.c_str(), -1);
    if (c.expiresDate) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(c.expiresDate->time_since_epoch()).count();
        GDateTime* expires = g_date_time_new_from_unix_utc(seconds);
        if (expires) {
            soup_cookie_set_expires(cookie, expires);
            g_date_time_unref(expires);
        }
    }
    soup_cookie_set_secure(cookie, c.secure);
    soup_cookie_set_http_only(cookie, c.httpOnly);
    return cookie;
}

HTTPCookie fromSoup(SoupCookie* s) {
    HTTPCookie c;
    c.name = soup_cookie_get_name(s) ? soup_cookie_get_name(s) : "";
    c.value = soup_cookie_get_value(s) ? soup_cookie_get_value(s) : "";
    c.domain = soup_cookie_get_domain(s) ? soup_cookie_get_domain(s) : "";
    c.path = soup_cookie_get_path(s) ? soup_cookie_get_path(s) : "/";
    if (GDateTime* expires = soup_cookie_get_expires(s)) {
        c.expiresDate = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)));
    }
    c.secure = soup_cookie_get_secure(s);
    c.httpOnly = soup_cookie_get_http_only(s);
    return c;
}

// Cookie expiry dates count in whole seconds.
std::optional<long long> expirySeconds(const HTTPCookie& c) {
    if (!c.expiresDate) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(c.expiresDate->time_since_epoch()).count();
}

bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
    return a.sameIdentity(b) && a.value == b.value && expirySeconds(a) == expirySeconds(b) && a.secure == b.secure &&
           a.httpOnly == b.httpOnly;
}

// WebKit's jar as last pushed to or read from it: what a finished load is
// compared with to find what the page changed.
std::vector<HTTPCookie>& jarSnapshot() {
    static std::vector<HTTPCookie> snapshot;
    return snapshot;
}

// Copies into the shared storage what changed in WebKit's jar since the
// snapshot: cookies set or replaced by pages, and cookies they deleted. The
// storage takes them by its own rules (no public suffix, a cookie that is
// not Secure never replaces a Secure one); what it holds, and so what goes
// back into the jar, already keeps them.
void harvestJar(const std::vector<HTTPCookie>& jar) {
    auto& storage = HTTPCookieStorage::sharedHTTPCookieStorage();
    auto& snapshot = jarSnapshot();
    for (const HTTPCookie& c : jar) {
        const bool unchanged = std::any_of(snapshot.begin(), snapshot.end(), [&](const HTTPCookie& s) { return sameCookie(s, c); });
        if (!unchanged) storage.setCookieFromPeerStore(c);
    }
    for (const HTTPCookie& s : snapshot) {
        const bool gone = std::none_of(jar.begin(), jar.end(), [&](const HTTPCookie& c) { return c.sameIdentity(s); });
        if (!gone) continue;
        const auto held = storage.cookies();
        const bool stillOurs = std::any_of(held.begin(), held.end(), [&](const HTTPCookie& h) { return sameCookie(h, s); });
        if (stillOurs) storage.deleteCookie(s);
    }
    snapshot = jar;
}

using Then = std::function<void()>;

// Reads WebKit's jar, copies what pages changed into the shared storage, then
// runs `then`.
void harvestCookies(Then then) {
    webkit_cookie_manager_get_all_cookies(
        cookieManager(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Then> next(static_cast<Then*>(data));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            if (error) {
                platform::log(std::string("WebView: could not read the engine's cookies: ") + error->message);
                g_error_free(error);
            } else {
                std::vector<HTTPCookie> jar;
                for (GList* l = list; l; l = l->next) jar.push_back(fromSoup(static_cast<SoupCookie*>(l->data)));
                harvestJar(jar);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            if (*next) (*next)();
        },
        new Then(std::move(then)));
}

// Makes WebKit's jar the shared storage's cookies, then runs `then`.
void pushCookies(Then then) {
    const auto cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookies();
    jarSnapshot() = cookies;
    if (cookies.empty()) {
        // Replacing needs at least one cookie: the jar's cookies are deleted one
        // by one. (Clearing the website data instead cancels the next TLS
        // handshake.)
        webkit_cookie_manager_get_all_cookies(
            cookieManager(), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                struct Deleting {
                    Then then;
                    int remaining;
                };
                std::unique_ptr<Then> next(static_cast<Then*>(data));
                GList* jar = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
                if (!jar) {
                    if (*next) (*next)();
                    return;
                }
                auto* deleting = new Deleting{std::move(*next), static_cast<int>(g_list_length(jar))};
                for (GList* l = jar; l; l = l->next) {
                    webkit_cookie_manager_delete_cookie(
                        WEBKIT_COOKIE_MANAGER(source), static_cast<SoupCookie*>(l->data), nullptr,
                        [](GObject* manager, GAsyncResult* deleted, gpointer d) {
                            auto* state = static_cast<Deleting*>(d);
                            webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), deleted, nullptr);
                            if (--state->remaining > 0) return;
                            std::unique_ptr<Deleting> done(state);
                            if (done->then) done->then();
                        },
                        deleting);
                }
                g_list_free_full(jar, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            },
            new Then(std::move(then)));
        return;
    }
    GList* list = nullptr;
    for (const HTTPCookie& c : cookies) list = g_list_prepend(list, toSoup(c));
    list = g_list_reverse(list);
    webkit_cookie_manager_replace_cookies(
        cookieManager(), list, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Then> next(static_cast<Then*>(data));
            GError* error = nullptr;
            if (!webkit_cookie_manager_replace_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
                platform::log(std::string("WebView: could not hand cookies to the engine: ") + error->message);
                g_error_free(error);
            }
            if (*next) (*next)();
        },
        new Then(std::move(then)));
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

std::string mapErrorDescription(long code) {
    switch (code) {
        case URLErrorTimedOut: return "The request timed out.";
        case URLErrorUnsupportedURL: return "unsupported URL";
        case URLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
        case URLErrorCannotConnectToHost: return "Could not connect to the server.";
        case URLErrorNetworkConnectionLost: return "The network connection was lost.";
        case URLErrorServerCertificateUntrusted:
            return "The certificate for this server is invalid. You might be connecting to a server that is pretending "
                   "to be the one you expect, which could put your confidential information at risk.";
        case URLErrorSecureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        default: return "An unknown error occurred.";
    }
}

Error urlError(long code, const std::string& failingURL, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json info = std::move(extra);
    if (!info.contains(kLocalizedDescriptionKey)) info[kLocalizedDescriptionKey] = mapErrorDescription(code);
    if (!failingURL.empty()) info[kURLErrorFailingURLStringKey] = failingURL;
    return Error(kURLErrorDomain, code, std::move(info));
}

// The "NSURLErrorDomain" code for a WebKit/GIO load failure.
long mapLoadError(const GError* error) {
    const std::string message = lower(error->message ? error->message : "");
    auto says = [&](const char* fragment) { return message.find(fragment) != std::string::npos; };
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED: return URLErrorCannotConnectToHost;
            case G_IO_ERROR_HOST_NOT_FOUND:
            case G_IO_ERROR_HOST_UNREACHABLE: return URLErrorCannotFindHost;
            case G_IO_ERROR_TIMED_OUT: return URLErrorTimedOut;
            case G_IO_ERROR_CONNECTION_CLOSED: return URLErrorNetworkConnectionLost;
            default: break;
        }
    }
    if (error->domain == G_RESOLVER_ERROR) return URLErrorCannotFindHost;
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL)
        return URLErrorUnsupportedURL;
    if (error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)
        return URLErrorUnsupportedURL;
    // Errors that crossed the network process keep only their text.
    if (says("connection refused") || says("could not connect")) return URLErrorCannotConnectToHost;
    if (says("resolv") || says("not known") || says("host not found") || says("name or service")) return URLErrorCannotFindHost;
    if (says("timed out") || says("timeout")) return URLErrorTimedOut;
    if (says("tls") || says("ssl") || says("certificate")) return URLErrorSecureConnectionFailed;
    if (says("connection") || says("closed") || says("reset") || says("terminated")) return URLErrorNetworkConnectionLost;
    return URLErrorUnknown;
}

// Not failures: a navigation the delegate refused, or one replaced by another.
bool isCancellation(const GError* error) {
    return (error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
           (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED);
}

WebViewNavigationType mapNavigationType(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return WebViewNavigationTypeLinkClicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return WebViewNavigationTypeFormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return WebViewNavigationTypeBackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return WebViewNavigationTypeReload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return WebViewNavigationTypeFormResubmitted;
        default: return WebViewNavigationTypeOther;
    }
}

int pixels(double points) {
    return std::max(1, static_cast<int>(points + 0.5));
}

}  // namespace

// ---------------------------------------------------------------------------

struct WebView::Impl {
    WebView& owner;
    std::weak_ptr<WebViewDelegate> delegate;
    // Alive while the view is; callbacks hold it weakly.
    std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    GCancellable* cancellable = g_cancellable_new();

    bool loading = false;
    bool awaitingStart = false;    // load_request called, STARTED not seen yet
    bool loadFailed = false;       // the current load failed or was refused
    bool retryPending = false;     // the load is about to be retried (trusted certificate, new engine view)
    bool tlsRetried = false;       // one retry per load
    bool freshRetried = false;     // one retry per load in a new engine view
    bool cancelledByUs = false;    // a WebKit load was stopped or replaced by us
    bool suppressStart = false;    // the retry's start is the same load for the delegate
    bool unshowable = false;       // the page's content cannot be shown
    std::optional<std::string> preapprovedURI;  // navigations already allowed by the delegate
    std::string approvedURI;   // the latest navigation let through (a redirect's source)
    std::string committedURI;  // the page the view shows
    bool appNavigationPending = false;  // loadRequest's navigation is yet to be decided
    std::optional<URL> requestedURL;
    std::shared_ptr<WebKitURIRequest> lastRequest;  // what loadRequest gave WebKit (header fields too)
    unsigned long generation = 0;  // bumps on each loadRequest/stopLoading
    unsigned long starts = 0;      // bumps on each load WebKit starts
    std::optional<TimerId> responseTimer;  // the request's time-out until the server answers
    bool scriptHung = false;       // a script did not answer in time
    double pageTimeout = 0;        // seconds: the time-out of the request that loaded the page

    explicit Impl(WebView& o) : owner(o) {}

    std::weak_ptr<Impl*> token() const { return alive; }

    // Drops the engine view (its widgets go from the main loop, outside
    // WebKit's signal emissions).
    void teardown() {
        cancelResponseTimer();
        if (web) {
            g_signal_handlers_disconnect_by_data(web, this);
            webkit_web_view_stop_loading(web);
            // A process stuck in a page script would outlive the view.
            if (scriptHung || !webkit_web_view_get_is_web_process_responsive(web)) webkit_web_view_terminate_web_process(web);
            web = nullptr;
            --liveWebViews();
            committedURI.clear();
            approvedURI.clear();
        }
        if (window) {
            GtkWidget* w = window;
            window = nullptr;
            postToMain([w] {
                gtk_widget_destroy(w);
                g_object_unref(w);
            });
        }
        scriptHung = false;
    }

    bool build() {
        if (web) return true;
        if (!gtkReady()) return false;
        window = gtk_offscreen_window_new();
        g_object_ref_sink(window);
        ++liveWebViews();
        watchWebProcesses();
        web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(), nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
        applyFrame();
        gtk_widget_show_all(window);
        g_signal_connect(web, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
        g_signal_connect(web, "load-changed", G_CALLBACK(&Impl::onLoadChanged), this);
        g_signal_connect(web, "load-failed", G_CALLBACK(&Impl::onLoadFailed), this);
        g_signal_connect(web, "load-failed-with-tls-errors", G_CALLBACK(&Impl::onTLSErrors), this);
        g_signal_connect(web, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated), this);
        return true;
    }

    void applyFrame() {
        if (!window) return;
        const Rect f = owner.frame();
        gtk_widget_set_size_request(GTK_WIDGET(web), pixels(f.width), pixels(f.height));
        gtk_window_resize(GTK_WINDOW(window), pixels(f.width), pixels(f.height));
    }

    std::string uri() const {
        const gchar* u = web ? webkit_web_view_get_uri(web) : nullptr;
        if (u && *u) return u;
        return requestedURL ? requestedURL->absoluteString() : std::string();
    }

    // Delegate calls. Each returns false when the view died during the call.
    template <class Call>
    bool tell(Call&& call) {
        auto d = delegate.lock();
        if (!d) return true;
        auto t = token();
        call(*d);
        return !t.expired();
    }

    void cancelResponseTimer() {
        if (responseTimer) platform::cancelTimer(*responseTimer);
        responseTimer.reset();
    }

    // The request's time-out runs until its response arrives (the load commits).
    void startResponseTimer(double seconds) {
        cancelResponseTimer();
        if (!(seconds > 0)) return;
        const auto delay = std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 1e6) * 1000));
        const unsigned long gen = generation;
        responseTimer = platform::scheduleTimer(delay, [t = token(), gen] {
            auto alive = t.lock();
            if (!alive) return;
            Impl* impl = *alive;
            impl->responseTimer.reset();
            if (impl->generation != gen || !impl->loading) return;
            const std::string url = impl->uri();
            impl->stop();
            impl->fail(urlError(URLErrorTimedOut, url));
        });
    }

    // A page whose script never yields never finishes its load. While a
    // committed load goes on, the page is asked a trivial question every
    // second; when kHangChecks questions in a row get no answer, its web
    // process is ended: the load then fails as after a crash, and the view
    // loads again.
    static constexpr int kHangChecks = 4;
    static void scheduleHangCheck(std::weak_ptr<Impl*> t, unsigned long gen, int strikes,
                                  std::shared_ptr<bool> answered = nullptr) {
        platform::scheduleTimer(std::chrono::seconds(1), [t, gen, strikes, answered] {
            auto alive = t.lock();
            if (!alive) return;
            Impl* impl = *alive;
            if (impl->generation != gen || !impl->loading || !impl->web) return;
            const int now = !answered || *answered ? 0 : strikes + 1;
            if (now >= kHangChecks) {
                platform::log("WebView: the page stopped answering while it loaded; its web process was ended");
                impl->scriptHung = true;
                webkit_web_view_terminate_web_process(impl->web);
                return;
            }
            auto probe = (!answered || *answered) ? std::make_shared<bool>(false) : answered;
            if (probe != answered) {
                webkit_web_view_evaluate_javascript(
                    impl->web, "0", 1, nullptr, nullptr, impl->cancellable,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<std::shared_ptr<bool>> a(static_cast<std::shared_ptr<bool>*>(data));
                        GError* error = nullptr;
                        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                        if (value) g_object_unref(value);
                        if (error) g_error_free(error);
                        **a = true;
                    },
                    new std::shared_ptr<bool>(probe));
            }
            scheduleHangCheck(t, gen, now, probe);
        });
    }

    void fail(const Error& error) {
        cancelResponseTimer();
        loading = false;
        awaitingStart = false;
        loadFailed = true;
        if (web) harvestCookies({});  // what the server set before the failure
        tell([&](WebViewDelegate& d) { d.webViewDidFailLoadWithError(owner, error); });
    }

    // --- loading -----------------------------------------------------------

    void load(const URLRequest& request) {
        ++generation;
        requestedURL = request.url();
        loading = true;
        awaitingStart = true;
        loadFailed = false;
        tlsRetried = false;
        freshRetried = false;
        retryPending = false;
        // A page stuck in a script would never take the load: start afresh.
        if (scriptHung || (web && !webkit_web_view_get_is_web_process_responsive(web))) teardown();
        if (web && webkit_web_view_is_loading(web)) {
            // The new load replaces the current one; what WebKit still reports
            // of that one before the new load starts is dropped.
            cancelledByUs = true;
            webkit_web_view_stop_loading(web);
        }
        if (!build()) {
            // No engine: report the failure as a load would, from the main loop.
            const unsigned long gen = generation;
            const std::string url = request.url().absoluteString();
            postToMain([t = token(), gen, url] {
                auto self = t.lock();
                if (!self || (*self)->generation != gen) return;
                (*self)->fail(urlError(URLErrorUnknown, url));
            });
            return;
        }
        applyFrame();
        pageTimeout = request.timeoutInterval();
        startResponseTimer(request.timeoutInterval());
        if (request.HTTPMethod() != "GET" || request.HTTPBody())
            platform::log("WebView: the engine loads requests with GET and without a body");

        WebKitURIRequest* wkRequest = webkit_uri_request_new(request.url().absoluteString().c_str());
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(wkRequest)) {
            for (const auto& [name, value] : request.allHTTPHeaderFields())
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
        }

        // What pages changed in WebKit's jar reaches the shared storage, the
        // jar becomes the storage's cookies, then the load starts.
        std::shared_ptr<WebKitURIRequest> pending(wkRequest, g_object_unref);
        lastRequest = pending;
        harvestCookies([t = token(), gen = generation, pending] {
            auto self = t.lock();
            if (!self || (*self)->generation != gen) return;
            pushCookies([t, gen, pending] {
                auto self = t.lock();
                if (self && (*self)->generation == gen && (*self)->web) {
                    (*self)->appNavigationPending = true;
                    webkit_web_view_load_request((*self)->web, pending.get());
                }
            });
        });
    }

    void stop() {
        cancelResponseTimer();
        ++generation;
        retryPending = false;
        if (web && webkit_web_view_is_loading(web)) cancelledByUs = true;
        if (web) webkit_web_view_stop_loading(web);
        loading = false;
        awaitingStart = false;
        appNavigationPending = false;
    }

    // --- WebKit signals ----------------------------------------------------

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // Content the engine cannot show is not saved to disk as a download
            // (WebKit's default); a page that is such content fails to load.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
            webkit_policy_decision_ignore(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response)) self->unshowable = true;
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* wkRequest = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(wkRequest) ? webkit_uri_request_get_uri(wkRequest) : "";

        if (!newWindow && self->preapprovedURI && *self->preapprovedURI == uri) {
            self->preapprovedURI.reset();
            self->approvedURI = uri;
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        bool allowed = false;
        const bool appsOwn = self->appNavigationPending && !newWindow && !webkit_navigation_action_is_redirect(action);
        if (appsOwn) self->appNavigationPending = false;
        if (!appsOwn && self->isDowngrade(action, uri)) {
            // The page's cookies and what the player types would go in clear:
            // the load is not made and the page stays.
            platform::log("WebView: refused a navigation from a page served over https to http");
            webkit_policy_decision_ignore(decision);
        } else if (auto url = URL::URLWithString(uri)) {  // a URL we cannot parse is refused unasked
            URLRequest request(*url);
            if (const gchar* method = webkit_uri_request_get_http_method(wkRequest)) request.setHTTPMethod(method);
            if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(wkRequest)) {
                soup_message_headers_foreach(
                    headers,
                    [](const char* name, const char* value, gpointer r) {
                        static_cast<URLRequest*>(r)->setValueForHTTPHeaderField(value, name);
                    },
                    &request);
            }
            allowed = true;
            const auto navType = mapNavigationType(webkit_navigation_action_get_navigation_type(action));
            g_object_ref(decision);
            const bool alive = self->tell([&](WebViewDelegate& d) {
                allowed = d.webViewShouldStartLoadWithRequest(self->owner, request, navType);
            });
            if (!alive) allowed = false;
            if (!allowed) webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
            if (!alive) return TRUE;
        } else {
            webkit_policy_decision_ignore(decision);
        }
        if (!allowed) {
            harvestCookies({});  // a refused redirect may have set cookies
            // A refused first navigation ends the load without a start or a failure.
            if (self->awaitingStart && !newWindow) {
                self->awaitingStart = false;
                self->loading = false;
                self->cancelResponseTimer();
            }
            return TRUE;
        }
        if (newWindow) {
            // There are no other windows: the page opens in this view.
            webkit_policy_decision_ignore(decision);
            self->preapprovedURI = uri;
            WebKitURIRequest* same = webkit_uri_request_new(uri.c_str());
            webkit_web_view_load_request(self->web, same);
            g_object_unref(same);
            return TRUE;
        }
        self->approvedURI = uri;
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    static bool isHTTPS(const std::string& uri) { return lower(uri.substr(0, 6)) == "https:"; }
    static bool isHTTP(const std::string& uri) { return lower(uri.substr(0, 5)) == "http:"; }

    // A navigation from a page served over https (or a redirect away from an
    // https URL) to plain http. (The app's own loadRequest may go anywhere.)
    bool isDowngrade(WebKitNavigationAction* action, const std::string& uri) const {
        if (!isHTTP(uri)) return false;
        return isHTTPS(webkit_navigation_action_is_redirect(action) ? approvedURI : committedURI);
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            ++self->starts;
            self->cancelledByUs = false;
            self->unshowable = false;
            self->loading = true;
            self->awaitingStart = false;
            self->loadFailed = false;
            if (self->suppressStart) {
                self->suppressStart = false;
                return;
            }
            self->tell([&](WebViewDelegate& d) { d.webViewDidStartLoad(self->owner); });
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            const gchar* committed = webkit_web_view_get_uri(self->web);
            self->committedURI = committed ? committed : "";
            self->cancelResponseTimer();
            scheduleHangCheck(self->token(), self->generation, 0);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            if (self->retryPending) return;  // the same load goes on
            if (self->awaitingStart) return;  // a load that loadRequest replaced
            if (self->loadFailed) {
                self->loading = false;
                return;
            }
            self->finishAfterHarvest();
        }
    }

    // The page's cookies reach the shared storage before the delegate hears
    // of the finished load.
    void finishAfterHarvest() {
        harvestCookies([t = token(), startsThen = starts] {
            auto self = t.lock();
            if (!self) return;
            Impl* impl = *self;
            // Still loading when another load began meanwhile.
            if (impl->starts == startsThen && !impl->awaitingStart) impl->loading = false;
            // Told from a job of its own, outside the engine's dispatch: a
            // delegate that asks the page a question waits for an answer
            // that the engine delivers only once that dispatch has returned.
            postToMain([t] {
                auto self = t.lock();
                if (!self) return;
                Impl* impl = *self;
                impl->tell([&](WebViewDelegate& d) { d.webViewDidFinishLoad(impl->owner); });
            });
        });
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->awaitingStart) return TRUE;  // a load that loadRequest replaced
        self->loadFailed = true;
        const std::string uri = failingURI ? failingURI : self->uri();
        if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED && !self->cancelledByUs &&
            uri.rfind("https:", 0) == 0) {
            // WebKit cancels, instead of reporting, some TLS failures of a view
            // that already showed a trusted page; a new engine view reports them.
            if (!self->freshRetried) {
                self->freshRetried = true;
                self->retry(uri, true);
                return TRUE;
            }
            self->fail(urlError(URLErrorSecureConnectionFailed, uri));
            return TRUE;
        }
        if (self->unshowable) {
            self->unshowable = false;
            self->fail(urlError(URLErrorUnknown, uri, {{kLocalizedDescriptionKey, "The page's content cannot be shown."}}));
            return TRUE;
        }
        if (isCancellation(error)) return TRUE;
        self->fail(urlError(mapLoadError(error), uri));
        return TRUE;  // no engine error page
    }

    // Loads `uri` again as part of the same load: the delegate is neither
    // asked again nor told of a second start.
    void retry(const std::string& uri, bool freshView) {
        retryPending = true;
        const unsigned long gen = generation;
        postToMain([t = token(), gen, uri, freshView] {
            auto alive = t.lock();
            if (!alive) return;
            Impl* impl = *alive;
            if (impl->generation != gen || !impl->retryPending) return;
            impl->retryPending = false;
            if (freshView) {
                impl->teardown();
                if (!impl->build()) return;
            }
            impl->suppressStart = true;
            impl->preapprovedURI = uri;
            impl->awaitingStart = true;
            impl->loading = true;
            // The request as loadRequest made it, when it is the one failing.
            if (impl->lastRequest && uri == webkit_uri_request_get_uri(impl->lastRequest.get()))
                webkit_web_view_load_request(impl->web, impl->lastRequest.get());
            else
                webkit_web_view_load_uri(impl->web, uri.c_str());
        });
    }

    static gboolean onTLSErrors(WebKitWebView*, gchar* failingURI, GTlsCertificate* cert, GTlsCertificateFlags errors,
                                gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string uri = failingURI ? failingURI : self->uri();
        const auto url = URL::URLWithString(uri);
        if (url && cert && !self->tlsRetried && verifiesForTrustedHost(cert, *url)) {
            // Trusted for this host: allow this certificate and load again.
            webkit_web_context_allow_tls_certificate_for_host(sharedContext(), cert, bareHost(*url).c_str());
            self->tlsRetried = true;
            self->retry(uri, false);
            return TRUE;
        }
        self->loadFailed = true;
        nlohmann::json extra = {{kURLErrorFailingURLPeerTrustErrorKey, describeCertificate(cert, errors)}};
        self->fail(urlError(URLErrorServerCertificateUntrusted, uri, std::move(extra)));
        return TRUE;
    }

    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        platform::log(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "WebView: the web process exceeded its memory limit"
                                                                          : "WebView: the web process ended");
        self->retryPending = false;
        self->suppressStart = false;
        self->fail(urlError(URLErrorNetworkConnectionLost, self->uri()));
    }
};

// ---------------------------------------------------------------------------

std::shared_ptr<WebView> WebView::create(Rect frame) {
    return std::make_shared<WebView>(frame);
}

WebView::WebView(Rect frame) : View(frame), impl_(std::make_unique<Impl>(*this)) {}

WebView::~WebView() {
    Impl& impl = *impl_;
    impl.alive.reset();
    g_cancellable_cancel(impl.cancellable);
    g_object_unref(impl.cancellable);
    // The view may be dropped from inside one of WebKit's own signals: the
    // widgets go once that emission is over.
    impl.teardown();
}

void WebView::setFrame(Rect frame) {
    View::setFrame(frame);
    impl_->applyFrame();
}

void WebView::setDelegate(std::weak_ptr<WebViewDelegate> delegate) {
    impl_->delegate = std::move(delegate);
}

std::shared_ptr<WebViewDelegate> WebView::delegate() const {
    return impl_->delegate.lock();
}

void WebView::loadRequest(const URLRequest& request) {
    impl_->load(request);
}

void WebView::stopLoading() {
    impl_->stop();
}

bool WebView::isLoading() const {
    return impl_->loading;
}

std::optional<URL> WebView::currentURL() const {
    if (impl_->web) {
        if (const gchar* uri = webkit_web_view_get_uri(impl_->web); uri && *uri) {
            if (auto url = URL::URLWithString(uri)) return url;
        }
    }
    // Before WebKit has the page: the URL being loaded.
    return impl_->loading ? impl_->requestedURL : std::nullopt;
}

namespace {

struct ScriptAnswer {
    bool done = false;
    std::string text;
};

// Sends the script to the page; its answer, whenever it comes, goes into
// `answer` (the first answer wins).
void ask(WebKitWebView* web, GCancellable* cancellable, const std::string& script,
         const std::shared_ptr<ScriptAnswer>& answer) {
    webkit_web_view_evaluate_javascript(
        web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<ScriptAnswer>> a(static_cast<std::shared_ptr<ScriptAnswer>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) g_error_free(error);  // a throwing script answers ""
            if ((*a)->done) {
                if (value) g_object_unref(value);
                return;
            }
            if (value) {
                if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                    gchar* text = jsc_value_to_string(value);
                    if (text) (*a)->text = text;
                    g_free(text);
                }
                g_object_unref(value);
            }
            (*a)->done = true;
        },
        new std::shared_ptr<ScriptAnswer>(answer));
}

}  // namespace

std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
    if (!impl_->web) return "";
    // On a loaded machine a question can get its answer late, or none at
    // all: after each short wait without one it is asked again, until the
    // page's own time-out has passed since the first ask (one short wait for
    // a view that has loaded nothing). The first answer to any ask is the
    // answer, so a script whose answer is late may run more than once.
    auto answer = std::make_shared<ScriptAnswer>();
    auto token = impl_->token();
    const double timeout = impl_->pageTimeout > 0 && std::isfinite(impl_->pageTimeout) ? std::min(impl_->pageTimeout, 1e6) : 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::max<std::chrono::milliseconds>(
                              kScriptWait, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
    for (;;) {
        ask(impl_->web, impl_->cancellable, script, answer);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        platform::runMainLoopUntil([&] { return answer->done || token.expired(); }, std::min(left, kScriptWait));
        if (answer->done || token.expired() || !impl_->web || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (token.expired()) return "";  // dropped while the loop ran
    if (!answer->done) {
        impl_->scriptHung = true;
        platform::log("WebView: a script gave no answer in time");
        return "";
    }
    return answer->text;
}

bool WebView::followLink(const std::string& idOrText) {
    // A late answer makes the question come again: the page remembers this
    // call's answer, so that the link is tapped once.
    static unsigned long calls = 0;
    const std::string call = std::to_string(++calls);
    const std::string script =
        "(function (key, call) {"
        "  var done = window.__wagerinFollowLink;"
        "  if (done && done.call === call) return done.found;"
        "  var found = false;"
        "  var links = document.getElementsByTagName('a');"
        "  for (var i = 0; i < links.length && !found; i++) {"
        "    var a = links[i];"
        "    if (a.id === key || a.textContent.trim() === key) {"
        "      setTimeout(function () { a.click(); }, 0);"  // after this answer is back
        "      found = true;"
        "    }"
        "  }"
        "  window.__wagerinFollowLink = {call: call, found: found};"
        "  return found;"
        "})(" + nlohmann::json(idOrText).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", \"" + call +
        "\")";
    return stringByEvaluatingJavaScriptFromString(script) == "true";
}

void WebView::trustCAForHosts(const std::string& pemPath, const std::vector<std::string>& hosts) {
    GError* error = nullptr;
    GList* list = g_tls_certificate_list_new_from_file(pemPath.c_str(), &error);
    if (error) {
        platform::log(std::string("WebView: cannot read the CA file: ") + error->message);
        g_error_free(error);
        return;
    }
    HostTrust trust;
    for (GList* l = list; l; l = l->next) trust.cas.push_back(G_TLS_CERTIFICATE(l->data));  // keeps the references
    g_list_free(list);
    if (trust.cas.empty()) {
        platform::log("WebView: the CA file holds no certificate");
        return;
    }
    for (const std::string& host : hosts) {
        std::string h = lower(host);
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        trust.hosts.push_back(h);
    }
    hostTrusts().push_back(std::move(trust));
}

}  // namespace platform::ui
