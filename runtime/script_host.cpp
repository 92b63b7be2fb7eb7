// The script host: an app's content script on JavaScriptCore, driven by the
// main loop. The script-facing objects are written in JavaScript (the
// prelude below) over a few native functions; JavaScript keeps the
// listeners and timer callbacks, so the collector sees every reference.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/web/web_view.h"
#include "runtime/runtime.h"

namespace rt {

namespace {

// Drives one script engine context from the main loop and carries calls both ways between the
// script and native extensions. ScriptHost::run starts the engine once, evaluates the prelude and
// then the app's script, and turns the main loop until the exited flag is set. Calls from the
// script pass through the prelude and a trampoline to a native method; timers, status events and
// invokes come back through callJS to the entry points the prelude returned. Both sides name
// contexts and timers by number, each keeping its own map, so the two maps must change together.
// An uncaught error or an exit call sets the flag, and from then on callJS drops whatever arrives.
constexpr const char* kPreludeURI = "wagerin-runtime:prelude.js";

// Called with the native functions; defines the globals and returns the
// entry points that the host calls.
constexpr const char* kPrelude = R"JS((function (native) {
'use strict';
const token = Symbol('internal');
let exited = false;
// Taken now, before the app's script can replace them.
const isWellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);
const toWellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);

function listenerList(map, type) {
    let list = map.get(type);
    if (!list) map.set(type, list = []);
    return list;
}
function addListener(map, type, fn) {
    if (typeof fn !== 'function') throw new TypeError('addEventListener needs a function');
    const list = listenerList(map, String(type));
    if (!list.includes(fn)) list.push(fn);
}
function removeListener(map, type, fn) {
    const list = map.get(String(type));
    const at = list ? list.indexOf(fn) : -1;
    if (at >= 0) list.splice(at, 1);
}
function dispatch(map, event) {
    const list = map.get(event.type);
    if (!list) return;
    for (const fn of list.slice()) {
        if (exited) return;
        if (list.includes(fn)) fn.call(undefined, event);
    }
}

class StatusEvent {
    constructor(type, code, level, target) {
        this.type = type; this.code = code; this.level = level; this.target = target;
    }
}
StatusEvent.STATUS = 'status';

class InvokeEvent {
    constructor(type, args) { this.type = type; this.arguments = args; }
}
InvokeEvent.INVOKE = 'invoke';

const contexts = new Map();  // native id -> context
class ExtensionContext {
    constructor(key, id, extensionID, contextType) {
        if (key !== token) throw new TypeError('use ExtensionContext.createExtensionContext');
        this._id = id; this._listeners = new Map(); this._disposed = false;
        Object.defineProperty(this, 'extensionID', {value: extensionID, enumerable: true});
        Object.defineProperty(this, 'contextType', {value: contextType, enumerable: true});
    }
    static createExtensionContext(extensionID, contextType) {
        extensionID = String(extensionID);
        contextType = contextType == null ? '' : String(contextType);
        const id = native.createContext(extensionID, contextType);
        if (id === null) return null;
        const context = new ExtensionContext(token, id, extensionID, contextType);
        contexts.set(id, context);
        return context;
    }
    call(name, ...args) { return native.call(this._id, String(name), ...args); }
    dispose() {
        if (this._disposed) return;
        this._disposed = true;
        contexts.delete(this._id);
        this._listeners.clear();
        native.dispose(this._id);
    }
    addEventListener(type, fn) { if (!this._disposed) addListener(this._listeners, type, fn); }
    removeEventListener(type, fn) { removeListener(this._listeners, type, fn); }
}

const timers = new Map();
let nextTimer = 1;
function startTimer(fn, ms, args) {
    const id = nextTimer++;
    timers.set(id, {fn, args});
    let delay = Number(ms);
    if (!(delay > 0)) delay = 0;
    native.schedule(id, Math.min(Math.floor(delay), 2147483647));
    return id;
}
function setTimeout(fn, ms, ...args) {
    if (typeof fn !== 'function') throw new TypeError('setTimeout needs a function');
    return startTimer(fn, ms, args);
}
function clearTimeout(id) {
    if (timers.delete(id)) native.cancel(id);
}

const appListeners = new Map();
const pendingInvokes = [];
function hasInvokeListener() {
    const list = appListeners.get(InvokeEvent.INVOKE);
    return list !== undefined && list.length > 0;
}
function flushInvokes() {
    while (pendingInvokes.length > 0 && hasInvokeListener() && !exited)
        dispatch(appListeners, new InvokeEvent(InvokeEvent.INVOKE, [pendingInvokes.shift()]));
}
const nativeApplication = Object.freeze({
    settings: Object.freeze(JSON.parse(native.settings())),
    addEventListener(type, fn) {
        addListener(appListeners, type, fn);
        if (String(type) === InvokeEvent.INVOKE && pendingInvokes.length > 0) startTimer(flushInvokes, 0, []);
    },
    removeEventListener(type, fn) { removeListener(appListeners, type, fn); },
    exit(code) {
        exited = true;
        native.exit(code === undefined ? 0 : Number(code) | 0);
    },
});
const NativeApplication = Object.freeze({nativeApplication});

// A lone surrogate is logged as U+FFFD rather than cutting the line short.
function trace(...args) { native.log(toWellFormed(args.map(String).join(' '))); }

Object.assign(globalThis, {ExtensionContext, StatusEvent, InvokeEvent, NativeApplication, trace,
                           setTimeout, clearTimeout});

return {
    dispatchStatus(id, code, level) {
        const context = contexts.get(id);
        if (context) dispatch(context._listeners, new StatusEvent(StatusEvent.STATUS, code, level, context));
    },
    fireTimer(id) {
        const timer = timers.get(id);
        if (!timer) return;
        timers.delete(id);
        timer.fn.apply(undefined, timer.args);
    },
    deliverInvoke(url) {
        pendingInvokes.push(url);
        flushInvokes();
    },
    isWellFormed(text) { return isWellFormed(text); },
};
}))JS";

// Owns one reference to a GObject.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns and adds none, so pass it only pointers
    // returned with ownership; a borrowed pointer would be released once too often.
    explicit Ref(T* adopted) : object_(adopted) {}
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // Without this test, a self-move would release the object and leave the handle empty.
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void reset() {
        if (object_) g_object_unref(object_);
        object_ = nullptr;
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// The engine's UTF-8 conversion. It stops at a unit that has no UTF-8 form
// (a lone or reversed surrogate), so it is used only on well-formed strings.
std::string toUTF8(JSCValue* value) {
    // Bytes rather than a C string, because a script string may hold NUL characters and the size
    // must survive them.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // g_bytes_get_data may return null for an empty string, and std::string must not be built from
    // a null pointer.
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

// Returns a new reference that the caller must release or hand on. Text from extensions and URLs
// may be any bytes, so it is checked before the engine sees it.
JSCValue* newString(JSCContext* context, const std::string& text) {
    GBytes* bytes = nullptr;
    // This check also refuses text with a NUL inside it, so such text takes the repairing branch
    // even when the rest is valid UTF-8.
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        bytes = g_bytes_new(text.data(), text.size());
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        // The repaired copy has U+FFFD in place of each bad byte, NULs included, so strlen
        // measures all of it. The GBytes takes ownership and frees it.
        bytes = g_bytes_new_take(valid, std::strlen(valid));
    }
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

// The result is a new reference owned by the caller; nativeCall passes it straight back to the
// engine.
JSCValue* toJS(JSCContext* context, const Value& value) {
    return std::visit(
        [context](const auto& v) -> JSCValue* {
            using T = std::decay_t<decltype(v)>;
            // The branches must be constexpr: each instantiation sees one type, and the calls for
            // the other types would not compile with it.
            if constexpr (std::is_same_v<T, std::monostate>) return jsc_value_new_null(context);
            else if constexpr (std::is_same_v<T, bool>) return jsc_value_new_boolean(context, v);
            else if constexpr (std::is_same_v<T, double>) return jsc_value_new_number(context, v);
            else return newString(context, v);
        },
        value);
}

// The frame of the app's own code where an exception arose: the exception's
// own place, or, when it arose inside the prelude, the innermost frame of
// the backtrace outside it ("name@uri:line:column" per line).
std::pair<std::string, unsigned> appLocation(JSCException* exception) {
    std::string uri = jsc_exception_get_source_uri(exception) ? jsc_exception_get_source_uri(exception) : "";
    unsigned line = jsc_exception_get_line_number(exception);
    // Errors in the app's own code end here. The backtrace is needed only when the prelude raised
    // the error, for example a TypeError from setTimeout called without a function.
    if (uri != kPreludeURI) return {uri, line};
    const char* backtrace = jsc_exception_get_backtrace_string(exception);
    std::istringstream frames(backtrace ? backtrace : "");
    for (std::string frame; std::getline(frames, frame);) {
        const auto at = frame.find('@');
        std::string place = at == std::string::npos ? frame : frame.substr(at + 1);
        const auto columnColon = place.rfind(':');
        if (columnColon == std::string::npos) continue;
        // When the only colon is at position 0, columnColon - 1 wraps to the largest index, the
        // search finds the same colon again, and the lineColon == 0 test skips the frame.
        const auto lineColon = place.rfind(':', columnColon - 1);
        if (lineColon == std::string::npos || lineColon == 0) continue;
        std::string frameURI = place.substr(0, lineColon);
        if (frameURI.empty() || frameURI == kPreludeURI || frameURI == "[native code]") continue;
        try {
            return {frameURI, static_cast<unsigned>(std::stoul(place.substr(lineColon + 1, columnColon - lineColon - 1)))};
        } catch (const std::exception&) {
            // stoul throws when the line part is not a number or is too large; such a frame is
            // passed over and the search goes on outward.
            continue;
        }
    }
    // No frame of the app was found, so the prelude's own place is reported rather than none.
    return {uri, line};
}

// "<file>:<line>: <name>: <message>". A thrown value that is not an Error
// carries no place: it is reported as "<file>: <value>", with the script's
// own file.
std::string describe(JSCException* exception, const std::string& scriptURI) {
    auto [uri, line] = appLocation(exception);
    if (uri.empty()) uri = scriptURI;
    const char* name = jsc_exception_get_name(exception);
    const char* message = jsc_exception_get_message(exception);
    std::string text = line > 0 ? uri + ":" + std::to_string(line) + ": " : uri + ": ";
    if (name && *name) text += std::string(name) + ": ";
    if (message) return text + message;
    // With no message, the thrown value itself is turned into text. That string belongs to the
    // caller, and g_free accepts null.
    gchar* value = jsc_exception_to_string(exception);
    text += value ? value : "";
    g_free(value);
    return text;
}

}  // namespace

struct ScriptHost::Impl {
    // Held by reference, so the runtime must outlive the host.
    Runtime& runtime;
    std::string source;
    std::string sourceURI;
    std::optional<AppDescriptor> app;

    Ref<JSCContext> context;
    // Entry points returned by the prelude. They stay empty until start() has run it, and the
    // destructor releases them before the context they belong to.
    Ref<JSCValue> dispatchStatus;
    Ref<JSCValue> fireTimer;
    Ref<JSCValue> deliverInvoke;
    Ref<JSCValue> isWellFormed;

    // Set once by start() and not cleared, so a second run() resumes the loop instead of running
    // the script again.
    bool started = false;
    bool exited = false;
    int exitCode = 0;
    // URLs that arrive while the engine is still starting. Once started, the prelude keeps its own
    // queue for those that come before an invoke listener exists.
    std::vector<std::string> invokesBeforeStart;

    // Counts up from 1 and is not reused, so 0, which numberArg gives for a missing argument,
    // matches no context.
    int nextContextID = 1;
    std::unordered_map<int, std::shared_ptr<Context>> contexts;
    // Keyed by double because that is how a script number arrives. The prelude's ids are whole
    // numbers counted from 1, which a double holds exactly, so lookups by equality work.
    std::unordered_map<double, platform::TimerId> timers;  // script timer id -> main-loop timer

    // Jobs posted to the main loop hold this weakly, so they do nothing once
    // the host is gone.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    Impl(Runtime& r, std::string s, std::string uri, std::optional<AppDescriptor> a)
        : runtime(r), source(std::move(s)), sourceURI(std::move(uri)), app(std::move(a)) {}

    // Timers go first so that none can fire into a host being torn down. Contexts are disposed
    // while the script objects still exist, because their status listeners hold a plain pointer to
    // this host. The script context is released last.
    ~Impl() {
        for (const auto& [id, timer] : timers) platform::cancelTimer(timer);
        timers.clear();
        for (auto& [id, ctx] : contexts) ctx->dispose();
        contexts.clear();
        dispatchStatus.reset();
        fireTimer.reset();
        deliverInvoke.reset();
        isWellFormed.reset();
        context.reset();
    }

    // The first call decides the exit code. If the script calls exit(3) and then throws, the error
    // is still logged, but end(1) returns at once and run() gives 3.
    void end(int code) {
        if (exited) return;
        exited = true;
        exitCode = code;
        for (const auto& [id, timer] : timers) platform::cancelTimer(timer);
        timers.clear();
    }

    // Logs and clears a pending exception; an uncaught error ends the app.
    bool failed() {
        JSCException* exception = jsc_context_get_exception(context.get());
        if (exception == nullptr) return false;
        // The exception belongs to the context, so it must be described before the next step
        // clears it.
        platform::log(describe(exception, sourceURI));
        jsc_context_clear_exception(context.get());
        end(1);
        return true;
    }

    // Takes ownership of the argument values and releases them on both paths, since callers build
    // them before the exited test is made. The function itself is only borrowed, and its result is
    // discarded.
    void callJS(JSCValue* function, std::vector<JSCValue*> args) {
        if (exited) {
            for (JSCValue* arg : args) g_object_unref(arg);
            return;
        }
        JSCValue* result = jsc_value_function_callv(function, static_cast<guint>(args.size()), args.data());
        for (JSCValue* arg : args) g_object_unref(arg);
        if (result) g_object_unref(result);
        // Each entry from native code ends with this check, so an error in a listener or timer
        // ends the app here and does not linger into the next call.
        failed();
    }

    void start();
    // Runs on the main thread, as a job posted by deliverInvoke or from the end of start().
    void invoke(const std::string& url) {
        if (!started) {
            invokesBeforeStart.push_back(url);
            return;
        }
        callJS(deliverInvoke.get(), {newString(context.get(), url)});
    }

    // ---- native functions the prelude calls ----
    using Args = GPtrArray;
    // Returns a borrowed pointer, or null past the end, so callers must not release it.
    static JSCValue* arg(Args* args, guint i) {
        return i < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, i)) : nullptr;
    }
    // A script string as text: absent when it is not a string, and when it
    // has no UTF-8 form (a lone or reversed surrogate), never a shorter text.
    std::optional<std::string> text(JSCValue* value) {
        // isWellFormed is empty while the prelude is being evaluated, so no string argument can be
        // read yet; nativeSettings, which the prelude calls at that time, takes none.
        if (!value || !jsc_value_is_string(value) || !isWellFormed) return std::nullopt;
        // Asks the prelude's copy of the check, taken before the app's script could replace the
        // built-in one. G_TYPE_NONE ends the variable argument list.
        Ref<JSCValue> wellFormed(jsc_value_function_call(isWellFormed.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
        if (!wellFormed || !jsc_value_to_boolean(wellFormed.get())) return std::nullopt;
        return toUTF8(value);
    }
    std::optional<std::string> stringArg(Args* args, guint i) { return text(arg(args, i)); }
    // A script value as it crosses into an extension.
    Value fromJS(JSCValue* value) {
        if (jsc_value_is_string(value)) {
            if (auto converted = text(value)) return std::move(*converted);
            return std::monostate{};
        }
        if (jsc_value_is_number(value)) return jsc_value_to_double(value);
        if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
        return std::monostate{};  // null, undefined and everything else
    }
    // A missing argument or one that is not a number gives 0, which is neither a context id nor a
    // timer id.
    static double numberArg(Args* args, guint i) {
        JSCValue* value = arg(args, i);
        return value && jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    }
    JSCValue* undefined() { return jsc_value_new_undefined(context.get()); }

    // Returning null makes the prelude return null to the script. An error thrown by the context
    // initializer's path instead becomes a script exception, through the trampoline.
    JSCValue* nativeCreateContext(Args* args) {
        const std::optional<std::string> extensionID = stringArg(args, 0);
        // A type that is not text is no type, as null is.
        const std::string type = stringArg(args, 1).value_or("");
        if (!extensionID) return jsc_value_new_null(context.get());
        // Without an app descriptor every id counts as listed. With one, an extension that is
        // loaded but not listed looks the same to the script as one that is not loaded.
        const bool listed = !app || std::find(app->extensionIDs.begin(), app->extensionIDs.end(), *extensionID) !=
                                        app->extensionIDs.end();
        const std::shared_ptr<Extension> extension = listed ? runtime.extension(*extensionID) : nullptr;
        if (!extension) return jsc_value_new_null(context.get());
        std::shared_ptr<Context> created = extension->createContext(type);
        const int id = nextContextID++;
        // The listener captures a plain pointer to the host. That holds because both nativeDispose
        // and the destructor dispose the context, and a disposed context delivers no more events.
        // The id lets the prelude find the script object that the event belongs to.
        created->addStatusListener([this, id](const StatusEvent& event) {
            callJS(dispatchStatus.get(), {jsc_value_new_number(context.get(), id), newString(context.get(), event.code),
                                          newString(context.get(), event.level)});
        });
        contexts.emplace(id, std::move(created));
        return jsc_value_new_number(context.get(), id);
    }

    JSCValue* nativeCall(Args* args) {
        const auto found = contexts.find(static_cast<int>(numberArg(args, 0)));
        // nativeDispose erases the entry, so a call on a disposed context object ends here as a
        // script exception.
        if (found == contexts.end()) throw Error("the extension context has been disposed");
        // Holding its own reference keeps the context alive until the call returns, even if its
        // map entry is erased meanwhile.
        const std::shared_ptr<Context> target = found->second;
        const std::optional<std::string> name = stringArg(args, 1);
        if (!name) throw Error("the context of " + target->extensionID() + " has no function of that name");
        std::vector<Value> values;
        // Arguments 0 and 1 are the context id and the function name. For context.call('add', 1,
        // 2) the array is id, 'add', 1, 2, and the extension receives 1 and 2.
        for (guint i = 2; i < args->len; ++i) values.push_back(fromJS(arg(args, i)));
        return toJS(context.get(), target->call(*name, values));
    }

    JSCValue* nativeDispose(Args* args) {
        const auto found = contexts.find(static_cast<int>(numberArg(args, 0)));
        if (found != contexts.end()) {
            // The entry leaves the map before the finalizer runs, so a lookup made during it no
            // longer finds the context. An unknown id is ignored.
            const std::shared_ptr<Context> target = std::move(found->second);
            contexts.erase(found);
            target->dispose();
        }
        return undefined();
    }

    // Called once, while the prelude is evaluated; the prelude parses the text and freezes the
    // result. Without an app descriptor the text is "{}".
    JSCValue* nativeSettings(Args*) {
        nlohmann::json settings = nlohmann::json::object();
        if (app) {
            for (const auto& [name, value] : app->settings) settings[name] = value;
        }
        // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw,
        // and the prelude would fail before the app's script could start.
        return newString(context.get(), settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    JSCValue* nativeLog(Args* args) {
        if (auto line = stringArg(args, 0)) platform::log(*line);
        return undefined();
    }

    JSCValue* nativeSchedule(Args* args) {
        const double id = numberArg(args, 0);
        // The prelude has already made the delay a whole number from 0 to 2147483647, so the cast
        // cannot overflow: 12.7 arrives as 12, and -5 or NaN as 0.
        const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(numberArg(args, 1)));
        // A script goes on running after it calls exit, until it returns, and may still call
        // setTimeout; no timer is started for it then.
        if (!exited) {
            timers[id] = platform::scheduleTimer(delay, [weak = std::weak_ptr<Impl*>(self), id] {
                const auto alive = weak.lock();
                if (!alive) return;
                Impl& host = **alive;
                // The entry is removed before the script runs, so a callback that calls exit does
                // not cancel the timer that is just firing. If the entry is already gone, the
                // timer was cancelled and nothing is called.
                if (host.timers.erase(id) == 0) return;
                host.callJS(host.fireTimer.get(), {jsc_value_new_number(host.context.get(), id)});
            });
        }
        return undefined();
    }

    JSCValue* nativeCancel(Args* args) {
        const auto found = timers.find(numberArg(args, 0));
        if (found != timers.end()) {
            platform::cancelTimer(found->second);
            timers.erase(found);
        }
        return undefined();
    }

    JSCValue* nativeExit(Args* args) {
        // The prelude has reduced the code to a 32-bit integer, so the cast fits: exit() gives 0,
        // exit('3') gives 3 and exit('x') gives 0. This does not interrupt the running script.
        end(static_cast<int>(numberArg(args, 0)));
        return undefined();
    }

    // One plain C callback is instantiated for each native method, with the host as its user data.
    // No C++ exception may leave it, since its caller is the engine; each becomes a script
    // exception that the script can catch.
    template <JSCValue* (Impl::*method)(Args*)>
    static JSCValue* trampoline(Args* args, gpointer data) {
        Impl& host = *static_cast<Impl*>(data);
        try {
            return (host.*method)(args);
        } catch (const std::exception& e) {
            jsc_context_throw(host.context.get(), e.what());
        } catch (...) {
            jsc_context_throw(host.context.get(), "native failure");
        }
        // After a throw the engine acts on the pending exception; a value is still returned
        // because the callback was registered as returning one.
        return host.undefined();
    }

    template <JSCValue* (Impl::*method)(Args*)>
    void addNative(JSCValue* object, const char* name) {
        // The function keeps the raw host pointer and has no destroy callback, so it may be called
        // only while this host exists. The object takes its own reference, and the local one is
        // released on return.
        Ref<JSCValue> function(jsc_value_new_function_variadic(context.get(), name, G_CALLBACK(&trampoline<method>),
                                                               this, nullptr, JSC_TYPE_VALUE));
        jsc_value_object_set_property(object, name, function.get());
    }
};

void ScriptHost::Impl::start() {
    // The web engine must run before JavaScriptCore starts in this process.
    // Starting it runs the main loop, so it comes before the host counts as
    // started (jobs posted meanwhile wait for the script's context).
    platform::ui::startWebEngine();
    // Set before any script runs, so that invoke() no longer queues and the later loop over the
    // saved URLs delivers them.
    started = true;
    context = Ref<JSCContext>(jsc_context_new());

    Ref<JSCValue> natives(jsc_value_new_object(context.get(), nullptr, nullptr));
    addNative<&Impl::nativeCreateContext>(natives.get(), "createContext");
    addNative<&Impl::nativeCall>(natives.get(), "call");
    addNative<&Impl::nativeDispose>(natives.get(), "dispose");
    addNative<&Impl::nativeLog>(natives.get(), "log");
    addNative<&Impl::nativeSettings>(natives.get(), "settings");
    addNative<&Impl::nativeSchedule>(natives.get(), "schedule");
    addNative<&Impl::nativeCancel>(natives.get(), "cancel");
    addNative<&Impl::nativeExit>(natives.get(), "exit");

    // The prelude's text evaluates to a function and defines nothing yet; the call with the
    // natives object below defines the globals and returns the entry points. The length -1 means
    // NUL-terminated.
    Ref<JSCValue> prelude(jsc_context_evaluate_with_source_uri(context.get(), kPrelude, -1, kPreludeURI, 1));
    // On failure the entry points stay empty. That is harmless to later invokes, because failed()
    // has set exited and callJS returns before it uses them.
    if (failed()) return;
    JSCValue* natives_ = natives.get();
    Ref<JSCValue> entries(jsc_value_function_callv(prelude.get(), 1, &natives_));
    if (failed()) return;
    dispatchStatus = Ref<JSCValue>(jsc_value_object_get_property(entries.get(), "dispatchStatus"));
    fireTimer = Ref<JSCValue>(jsc_value_object_get_property(entries.get(), "fireTimer"));
    deliverInvoke = Ref<JSCValue>(jsc_value_object_get_property(entries.get(), "deliverInvoke"));
    // Must be in place before the app's script runs: until then text() treats every string as
    // absent, and createContext, call and log would not work.
    isWellFormed = Ref<JSCValue>(jsc_value_object_get_property(entries.get(), "isWellFormed"));

    // Line numbers start at 1 and the URI is the content path, so logged places match the app's
    // own file.
    Ref<JSCValue> result(jsc_context_evaluate_with_source_uri(context.get(), source.data(),
                                                              static_cast<gssize>(source.size()), sourceURI.c_str(), 1));
    if (failed()) return;
    // The list is emptied before delivery starts. If a listener exits the app on the first URL,
    // callJS drops the rest.
    for (const std::string& url : std::exchange(invokesBeforeStart, {})) invoke(url);
}

ScriptHost::ScriptHost(Runtime& runtime, std::string source, std::string sourceURI, std::optional<AppDescriptor> app)
    : impl_(std::make_unique<Impl>(runtime, std::move(source), std::move(sourceURI), std::move(app))) {}

std::unique_ptr<ScriptHost> ScriptHost::forApp(Runtime& runtime, const AppDescriptor& app,
                                               const std::string& bundleDirectory) {
    // The path is relative to the bundle; the descriptor's rules forbid absolute paths and "..".
    const std::filesystem::path path = std::filesystem::path(bundleDirectory) / app.content;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("application " + app.id + ": content " + path.string() + " cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // The relative content path becomes the source URI, so errors are logged as "main.js:12: ..."
    // without the bundle directory.
    return std::make_unique<ScriptHost>(runtime, text.str(), app.content, app);
}

ScriptHost::~ScriptHost() = default;

std::optional<int> ScriptHost::run(std::chrono::milliseconds limit) {
    // Starting comes before the deadline is taken, so engine start-up and the script's top level
    // do not count against the limit.
    if (!impl_->started) impl_->start();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!impl_->exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Exit is tested before time, so an app that ends in the last slice still returns its
        // code. Less than a millisecond left rounds down to 0 and counts as expired; a limit of 0
        // starts the script but does not turn the loop here.
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        // Waits in slices of at most 60 seconds and then looks again: a limit of 150 seconds gives
        // slices of about 60, 60 and 30.
        platform::runMainLoopUntil([this] { return impl_->exited; }, std::min(left, std::chrono::milliseconds(60'000)));
    }
    return impl_->exitCode;
}

int ScriptHost::run() {
    // Once the app has exited, a further run() neither restarts the script nor turns the loop; it
    // returns the same code.
    if (!impl_->started) impl_->start();
    while (!impl_->exited) platform::runMainLoopUntil([this] { return impl_->exited; }, std::chrono::hours(1));
    return impl_->exitCode;
}

void ScriptHost::deliverInvoke(const std::string& url) {
    // Only the weak pointer and a copy of the URL cross threads; the host is touched on the main
    // thread. If it is destroyed before the job runs, the URL is dropped.
    platform::postToMain([weak = std::weak_ptr<Impl*>(impl_->self), url] {
        if (const auto alive = weak.lock()) (*alive)->invoke(url);
    });
}

// Reads a plain flag that the main thread writes, so call it on that thread.
bool ScriptHost::hasExited() const { return impl_->exited; }

}  // namespace rt
