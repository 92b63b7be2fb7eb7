// The script host: a content script driving the test extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/log.h"
#include "runtime/runtime.h"
#include "tests/runtime/test_extension.h"

namespace {

using namespace std::chrono_literals;

// Runs short JavaScript programs in a script host on top of a real runtime and judges them by
// their exit code and by the lines they trace to the captured log. SetUp clears the test
// extension's global record and then loads that extension, so contexts created by a script reach
// its native functions. Most tests go through run, which builds a host for one script and drives
// it until exit or timeout. The invoke and bundle tests make the host themselves, because one must
// hand over events before the loop starts and the other builds the host from a descriptor and a
// directory.
class ScriptHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is a process-wide static that outlives each fixture. It is cleared before
        // loading, since a later reset could discard what the extension's initializer counted.
        testext::reset();
        runtime.loadExtension(rt::ExtensionDescriptor::fromFile(TEST_EXTENSION_DESCRIPTOR));
    }

    // Runs a script to its end (at most 5 s) and returns its exit code.
    int run(const std::string& script, std::optional<rt::AppDescriptor> app = std::nullopt) {
        rt::ScriptHost host(runtime, script, "test.js", std::move(app));
        const std::optional<int> code = host.run(5s);
        EXPECT_TRUE(code.has_value()) << "the script did not exit";
        // A timeout has already been recorded as a failure above; -1 lets the caller go on to its
        // log check, which shows how far the script got.
        return code.value_or(-1);
    }

    rt::Runtime runtime{wagerinRuntimeNameTable};
    platform::LogCapture log;
};

TEST_F(ScriptHostTest, ScriptUsesAContextTracesTimesAndExits) {
    const int code = run(R"JS(
        const ctx = ExtensionContext.createExtensionContext('com.wagerin.test', 'main');
        trace('echo', ctx.call('echo', 'hi'), ctx.call('echo', 5), 1.5, true);
        ctx.addEventListener(StatusEvent.STATUS, function (e) {
            trace('event', e.type, e.code, e.level, e instanceof StatusEvent, e.target === ctx);
            setTimeout(function (a, b) { trace('timer', a, b); NativeApplication.nativeApplication.exit(7); },
                       10, 'x', 'y');
        });
        ctx.call('emit', 'com.test.done', '{"ok":true}');
        trace('queued');
    )JS");
    EXPECT_EQ(code, 7);
    // "queued" precedes the event although emit was called first, so the event waited for the
    // script's top level to finish. Its text is intact even though emit overwrites its own buffers
    // with x after dispatching, so the runtime cannot be relying on them. echo(5) gives null
    // because the native side reads only strings.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"echo hi null 1.5 true", "queued",
                                                     "event status com.test.done {\"ok\":true} true true",
                                                     "timer x y"}));
}

TEST_F(ScriptHostTest, ArgumentsConvertToStringsNumbersBooleansAndNull) {
    const int code = run(R"JS(
        const ctx = ExtensionContext.createExtensionContext('com.wagerin.test', null);
        trace(ctx.call('argKinds', 's', 1, null, true, undefined, {}, [1]));
        trace(JSON.stringify(ctx.call('makeString', 'nul')), JSON.stringify(ctx.call('makeString', 'empty')));
        NativeApplication.nativeApplication.exit();
    )JS");
    EXPECT_EQ(code, 0);
    // One read result per argument: 's' succeeds with 0 and the six others give 1. No "!" appears,
    // so the failed reads left their outputs untouched. The native string has length 5 with a NUL
    // as its third byte, and reaches the script as "ab".
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"0,1,1,1,1,1,1", "\"ab\" \"\""}));
    // The null context type arrives in the native initializer as an empty C string, which matters
    // because that function builds a std::string from the pointer.
    EXPECT_EQ(testext::record().contextTypes, std::vector<std::string>{""});
}

// A string with a lone or reversed surrogate has no UTF-8 form: wherever
// the runtime takes it as text it is absent, never the text cut short at
// the unpaired unit.
TEST_F(ScriptHostTest, StringsWithoutAUTF8FormAreAbsentNeverShorter) {
    const int code = run(R"JS(
        const ctx = ExtensionContext.createExtensionContext('com.wagerin.test', 'main');
        const units = {high: '\uD800', low: '\uDFFF', reversed: '\uDC00\uD83D'};
        for (const [kind, unit] of Object.entries(units)) {
            for (const [at, s] of [['start', unit + 'ab'], ['middle', 'a' + unit + 'b'], ['end', 'ab' + unit]]) {
                trace(kind, at, JSON.stringify(ctx.call('echo', s)), ctx.call('argKinds', 'x', s, 'y'));
            }
        }
        // Pairs in their right order are text, wherever they stand.
        for (const s of ['\uD83D\uDE00ab', 'a\uD83D\uDE00b', 'ab\uDBFF\uDFFF', '\uD800\uDC00\uD800\uDC00'])
            trace('pair', ctx.call('echo', s) === s);
        trace('id', ExtensionContext.createExtensionContext('com.wagerin.test\uD800', 'main'));
        try { ctx.call('echo\uDC00', 'x'); } catch (e) { trace('name', e.message); }
        trace('logged a\uD800b');
        NativeApplication.nativeApplication.exit();
    )JS");
    EXPECT_EQ(code, 0);
    // Three kinds at three positions give nine lines, in the order the script's loops visit them.
    // In each, echo returns null and argKinds gives 0,1,0: the unpaired string fails to read while
    // its neighbours 'x' and 'y' are unaffected.
    std::vector<std::string> expected;
    for (const char* kind : {"high", "low", "reversed"}) {
        for (const char* at : {"start", "middle", "end"}) expected.push_back(std::string(kind) + " " + at + " null 0,1,0");
    }
    // The pairs include both ends of the surrogate range, U+10000 and U+10FFFF.
    for (int i = 0; i < 4; ++i) expected.push_back("pair true");
    // Cut at the lone unit, this ID would become com.wagerin.test, which is loaded, so a context
    // here would reveal the shortening.
    expected.push_back("id null");
    // Likewise, the name cut short would be echo, which exists. The message leaves the name out
    // because it has no text form, unlike the quoted "nope" in the next test.
    expected.push_back("name the context of com.wagerin.test has no function of that name");
    // The literal is split in two because \xBD followed directly by b would read the b as another
    // hex digit.
    expected.push_back("logged a\xEF\xBF\xBD" "b");  // U+FFFD in place of the lone unit
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(ScriptHostTest, ContextErrorsAreCatchableAndDisposeStopsEvents) {
    const int code = run(R"JS(
        const ctx = ExtensionContext.createExtensionContext('com.wagerin.test', 'main');
        try { ctx.call('nope'); } catch (e) { trace('caught', e.message); }
        ctx.addEventListener('status', function () { trace('late event'); });
        ctx.call('emit', 'c', 'l');
        ctx.dispose();
        try { ctx.call('echo', 'x'); } catch (e) { trace('disposed', e.message); }
        trace(ExtensionContext.createExtensionContext('com.missing', ''));
        const id = setTimeout(function () { trace('cancelled timer ran'); }, 0);
        clearTimeout(id);
        setTimeout(function () { NativeApplication.nativeApplication.exit(3); }, 30);
    )JS");
    EXPECT_EQ(code, 3);
    // Neither "late event" nor "cancelled timer ran" may appear. The script waits 30 ms before
    // exiting, which gives both a chance to show up if dispose or clearTimeout had no effect.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"caught the context of com.wagerin.test has no function \"nope\"",
                                                     "disposed the extension context has been disposed", "null"}));
    // The context was disposed by the script and its host has since been destroyed, yet the
    // finalizer ran exactly once.
    EXPECT_EQ(testext::record().finalizedContexts.size(), 1u);
}

TEST_F(ScriptHostTest, AppDescriptorGivesSettingsAndLimitsTheExtensions) {
    auto app = rt::AppDescriptor::fromText(
        "<application xmlns='urn:wagerin:runtime:application:1'><id>a</id><content>m.js</content>"
        "<settings><setting name='clientID'>demo</setting></settings></application>");
    // Settings added in C++ after parsing must reach the script beside those from the XML, with
    // the quotes in the value unchanged.
    app.settings["assigned"] = "by \"host\"";
    const int code = run(R"JS(
        const settings = NativeApplication.nativeApplication.settings;
        trace(ExtensionContext.createExtensionContext('com.wagerin.test', 'main'));
        trace(settings.clientID, settings.assigned, Object.keys(settings).length);
        NativeApplication.nativeApplication.exit(0);
    )JS", app);
    EXPECT_EQ(code, 0);
    // The descriptor lists no extensions, so the context is null although the runtime has the
    // extension loaded. Tests that pass no descriptor have no such limit.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"null", "demo by \"host\" 2"}));
}

TEST_F(ScriptHostTest, UncaughtErrorsAreLoggedWithTheirLineAndEndTheApp) {
    const struct {
        const char* what;
        std::string script;
        std::string logged;
    } cases[] = {
        {"syntax", "trace('a');\nlet x = ;\n", "test.js:2: SyntaxError"},
        {"top level", "\n\nnull.f();\n", "test.js:3: TypeError"},
        {"thrown value", "throw 'plain';", "test.js: plain"},
        {"listener",
         "const c = ExtensionContext.createExtensionContext('com.wagerin.test', 'm');\n"
         "c.addEventListener('status', function () {\n"
         "  throw new Error('in listener');\n"
         "});\n"
         "c.call('emit', 'a', 'b');\n",
         "test.js:3: Error: in listener"},
        {"timer", "setTimeout(function () {\n  undefinedFunction();\n}, 1);\n", "test.js:2: ReferenceError"},
        {"native error",
         "const c = ExtensionContext.createExtensionContext('com.wagerin.test', 'm');\n"
         "c.call('nope');\n",
         "test.js:2: Error: the context of com.wagerin.test has no function \"nope\""},
        {"prelude misuse", "\nsetTimeout('not a function', 1);\n", "test.js:2: TypeError: setTimeout needs a function"},
    };
    for (const auto& c : cases) {
        // The capture is shared by all cases; a line left from an earlier one could satisfy the
        // contains check.
        log.clear();
        EXPECT_EQ(run(c.script), 1) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what << ": " << ::testing::PrintToString(log.lines());
    }
}

TEST_F(ScriptHostTest, EventsAfterExitAreNotDelivered) {
    const int code = run(R"JS(
        const c = ExtensionContext.createExtensionContext('com.wagerin.test', 'm');
        c.addEventListener('status', function () { trace('first'); NativeApplication.nativeApplication.exit(4); });
        c.addEventListener('status', function () { trace('second'); });
        c.call('emit', 'a', 'b');
        c.call('emit', 'a', 'b');
    )JS");
    EXPECT_EQ(code, 4);
    // Two listeners and two events could trace four lines. Calling exit in the first listener
    // stops the second listener for the same event as well as the whole second event.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"first"});
}

TEST_F(ScriptHostTest, InvokeEventsWaitForAListener) {
    rt::ScriptHost host(runtime, R"JS(
        const app = NativeApplication.nativeApplication;
        setTimeout(function () {
            app.addEventListener(InvokeEvent.INVOKE, function (e) {
                trace(e.type, e.arguments.length, e.arguments[0]);
                if (e.arguments[0] === 'demo://second') app.exit(5);
            });
        }, 20);
    )JS", "test.js");
    // Both events arrive before the loop runs, and the script adds its listener only after 20 ms,
    // so the host has to hold them and deliver them in order. If the second were lost, exit(5)
    // would not be reached and run would time out.
    host.deliverInvoke("demo://first");
    host.deliverInvoke("demo://second");
    EXPECT_EQ(host.run(5s), std::optional<int>(5));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"invoke 1 demo://first", "invoke 1 demo://second"}));
}

TEST_F(ScriptHostTest, ForAppReadsTheContentFromTheBundle) {
    const auto bundle = std::filesystem::temp_directory_path() / ("runtime-bundle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bundle / "js");
    // The temporary stream closes the file at the end of this statement, before forApp reads it.
    std::ofstream(bundle / "js" / "main.js") << "trace('from bundle');\nNativeApplication.nativeApplication.exit(2);\n";
    const auto app = rt::AppDescriptor::fromText(
        "<application xmlns='urn:wagerin:runtime:application:1'><id>a</id><content>js/main.js</content>"
        "<extensions><extensionID>com.wagerin.test</extensionID></extensions></application>");
    EXPECT_EQ(rt::ScriptHost::forApp(runtime, app, bundle.string())->run(5s), std::optional<int>(2));
    EXPECT_TRUE(log.contains("from bundle"));
    // A missing content file is reported while the host is being made, so the caller learns of it
    // before calling run.
    EXPECT_THROW(rt::ScriptHost::forApp(runtime, app, (bundle / "missing").string()), rt::Error);
    std::filesystem::remove_all(bundle);
}

}  // namespace
