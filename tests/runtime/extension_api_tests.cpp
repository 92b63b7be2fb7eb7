// Binding, contexts and their function tables, value handles and status events.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "runtime/runtime.h"
#include "tests/runtime/test_extension.h"

// Declared by hand because the tests take their addresses. The C linkage has to match the
// definitions in the test extension.
extern "C" void TestExtensionInitializer(void**, RtContextInitializer*, RtContextFinalizer*);
extern "C" void TestExtensionFinalizer(void*);

namespace {

using namespace std::chrono_literals;

// Must match `fullTable` in the test extension name for name and in order, since functionNames()
// is compared with it as a whole. "echo" has to stay first: the small context type exposes just
// the first entry.
const std::vector<std::string> kFullTable = {"echo",       "argKinds",     "keep",         "readKept",      "returnKept",
                                             "makeString", "readOnThread", "emit",         "emitFromThread", "spin"};

// Each test starts with the extension loaded and a "main" context open, so the record already
// holds one initializer run and one context type before the test body begins.
class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is a static that outlives each test. It has to be cleared before the load,
        // because loading runs the extension's initializer, which counts itself there.
        testext::reset();
        runtime = std::make_unique<rt::Runtime>(wagerinRuntimeNameTable);
        extension = runtime->loadExtension(rt::ExtensionDescriptor::fromFile(TEST_EXTENSION_DESCRIPTOR));
        context = extension->createContext("main");
    }

    std::string text(const rt::Value& value) {
        const auto* s = std::get_if<std::string>(&value);
        // A placeholder instead of an exception lets a wrong type show up as a readable mismatch
        // in EXPECT_EQ.
        return s ? *s : "<not a String>";
    }

    // Collects the context's events until `count` have arrived (or 5 s pass).
    std::vector<rt::StatusEvent> events(rt::Context& target, std::size_t count) {
        std::vector<rt::StatusEvent> seen;
        // The listener holds a reference to the local `seen`, so it must be removed before this
        // function returns.
        const int id = target.addStatusListener([&](const rt::StatusEvent& e) { seen.push_back(e); });
        // On a timeout the events that did arrive are still returned, so callers have to check the
        // size themselves.
        platform::runMainLoopUntil([&] { return seen.size() >= count; }, 5s);
        target.removeStatusListener(id);
        return seen;
    }

    // Members are destroyed in reverse order, so the test's references to the context and the
    // extension go before the runtime does.
    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<rt::Extension> extension;
    std::shared_ptr<rt::Context> context;
};

// ---- binding -----------------------------------------------------------------

TEST_F(ExtensionTest, GeneratedNameTableBindsTheDescriptorsNames) {
    std::vector<std::string> names;
    // The table has no stored length; an entry with a null name ends it.
    for (const RtNameTableEntry* e = wagerinRuntimeNameTable; e->name; ++e) names.push_back(e->name);
    EXPECT_EQ(names, (std::vector<std::string>{"TestExtensionInitializer", "TestExtensionFinalizer"}));
    EXPECT_EQ(wagerinRuntimeNameTable[0].function, reinterpret_cast<void (*)()>(&TestExtensionInitializer));

    // This one run is from SetUp. The second load below must return the same object and leave the
    // count at 1.
    EXPECT_EQ(testext::record().extensionInitialized, 1);
    // Loading the same id again binds nothing new.
    EXPECT_EQ(runtime->loadExtension(extension->descriptor()), extension);
    EXPECT_EQ(testext::record().extensionInitialized, 1);
    EXPECT_EQ(runtime->extension("com.wagerin.test"), extension);
    EXPECT_EQ(runtime->extension("com.other"), nullptr);
}

TEST(Binding, NameMissingFromTheTableIsAClearError) {
    // A table written by hand with the initializer alone, then the null entry that ends it. The
    // extension's finalizer is left out on purpose for the second half of the test.
    const RtNameTableEntry onlyInitializer[] = {
        {"TestExtensionInitializer", reinterpret_cast<void (*)()>(&TestExtensionInitializer)}, {nullptr, nullptr}};
    // The values go in by position, so this line depends on the order of the descriptor's fields.
    rt::ExtensionDescriptor descriptor{"com.x", "", "", "NoSuchInitializer", ""};
    rt::Runtime runtime(onlyInitializer);
    try {
        runtime.loadExtension(descriptor);
        FAIL() << "loaded an extension whose initializer is not in the table";
    } catch (const rt::Error& e) {
        EXPECT_STREQ(e.what(), "extension com.x: initializer \"NoSuchInitializer\" is not in the name table");
    }
    // Now the initializer is found and the finalizer is not. The load must still fail as a whole.
    descriptor.initializer = "TestExtensionInitializer";
    descriptor.finalizer = "TestExtensionFinalizer";
    EXPECT_THROW(runtime.loadExtension(descriptor), rt::Error);
    // After two failed loads nothing may be left registered under the id.
    EXPECT_EQ(runtime.extension("com.x"), nullptr);
}

TEST(Binding, RuntimeEndDisposesContextsThenRunsTheFinalizer) {
    testext::reset();
    // Both pointers are declared outside the block so that they outlive the runtime and show what
    // its end does to objects still held elsewhere.
    std::shared_ptr<rt::Context> survivor;
    std::shared_ptr<rt::Extension> extension;
    {
        rt::Runtime runtime(wagerinRuntimeNameTable);
        extension = runtime.loadExtension(rt::ExtensionDescriptor::fromFile(TEST_EXTENSION_DESCRIPTOR));
        survivor = extension->createContext("a");
    }
    EXPECT_TRUE(survivor->isDisposed());
    // A disposed context must still report its old handle, the same value that the extension's
    // finalizer received.
    EXPECT_EQ(testext::record().finalizedContexts, std::vector<RtContext>{survivor->handle()});
    EXPECT_EQ(testext::record().extensionFinalized, 1);
    EXPECT_THROW(extension->createContext("b"), rt::Error);
}

// ---- contexts ------------------------------------------------------------------

TEST_F(ExtensionTest, EachContextRunsTheInitializerWithItsTypeAndGetsItsOwnTable) {
    // For this type the test extension hands over the same array as for "main" but with a count of
    // 1, so the count alone limits what is visible.
    const auto small = extension->createContext(testext::kSmallType);
    EXPECT_EQ(testext::record().contextTypes, (std::vector<std::string>{"main", testext::kSmallType}));
    EXPECT_EQ(context->functionNames(), kFullTable);
    EXPECT_EQ(small->functionNames(), std::vector<std::string>{"echo"});
    EXPECT_EQ(small->contextType(), testext::kSmallType);
    EXPECT_EQ(small->extensionID(), "com.wagerin.test");
    EXPECT_NE(small->handle(), context->handle());
    // "argKinds" does exist in the array behind this context, but past its count, so the call must
    // be refused.
    EXPECT_THROW(small->call("argKinds", {}), rt::Error);
}

TEST_F(ExtensionTest, CountWithoutTableIsRefused) {
    // For this type the initializer sets a count of 3 and a null table.
    EXPECT_THROW(extension->createContext(testext::kBrokenType), rt::Error);
    // The refused context is still finalized, once. The "main" context is open, so it adds nothing
    // to the list.
    EXPECT_EQ(testext::record().finalizedContexts.size(), 1u);
}

TEST_F(ExtensionTest, DisposeRunsTheFinalizerOnceThenCallsThrow) {
    context->dispose();
    context->dispose();
    EXPECT_TRUE(context->isDisposed());
    EXPECT_EQ(testext::record().finalizedContexts, std::vector<RtContext>{context->handle()});
    EXPECT_THROW(context->call("echo", {std::string("x")}), rt::Error);
}

TEST_F(ExtensionTest, UnknownFunctionThrowsNamingIt) {
    try {
        context->call("nope", {});
        FAIL();
    } catch (const rt::Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"nope\""), std::string::npos) << e.what();
    }
}

// ---- values ----------------------------------------------------------------------

TEST_F(ExtensionTest, OnlyStringsReadAsTextAndFailedReadsLeaveOutputsUntouched) {
    EXPECT_EQ(text(context->call("echo", {std::string("héllo")})), "héllo");
    // argKinds gives one read result per argument. The empty string reads as 0, like other text,
    // while the number, the null and both booleans give 1. A "!" would mark a failed read that had
    // changed its outputs.
    const rt::Value kinds = context->call("argKinds", {std::string(""), 1.5, std::monostate{}, true, false});
    EXPECT_EQ(text(kinds), "0,1,1,1,1");
    EXPECT_EQ(context->call("echo", {}), rt::Value{});  // a null result handle is null
}

TEST_F(ExtensionTest, HandlesAreValidOnlyDuringTheirCallAndOnItsThread) {
    // keep() stores the raw handle in a global of the extension, so the later calls present a
    // handle whose own call has ended.
    context->call("keep", {std::string("kept")});
    EXPECT_EQ(text(context->call("readKept", {})), std::to_string(RT_INVALID_VALUE));
    {
        // The inner block limits the capture to this one call. Returning a stale handle gives the
        // caller null and a log line, not an exception.
        platform::LogCapture log;
        EXPECT_EQ(context->call("returnKept", {}), rt::Value{});
        EXPECT_TRUE(log.contains("returned an invalid value"));
    }
    // Here the call is still running, as it waits for the thread to finish. The refusal is
    // therefore about the thread, not about a handle that has expired.
    EXPECT_EQ(text(context->call("readOnThread", {std::string("x")})), std::to_string(RT_WRONG_THREAD));

    // Outside any call.
    uint32_t length = 7;
    // `bytes`, `made` and the 7 in `length` are starting values that the refused calls below must
    // leave alone.
    const uint8_t* bytes = nullptr;
    RtValue made = nullptr;
    // This runs on the main thread, yet with no call in progress the result is the same as on a
    // foreign thread, even for a null handle.
    EXPECT_EQ(RtValueGetUTF8(nullptr, &length, &bytes), RT_WRONG_THREAD);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(RtValueNewUTF8(1, reinterpret_cast<const uint8_t*>("a"), &made), RT_WRONG_THREAD);
    EXPECT_EQ(made, nullptr);
}

// A function that runs the main loop (waiting on the keychain, say) may see
// another call made meanwhile; each call's handles stay its own.
TEST_F(ExtensionTest, NestedCallsKeepTheirOwnHandles) {
    rt::Value inner;
    // Only queued here; it runs once spin() turns the main loop. spin() notes a `nestedCalls` of 0
    // and waits for it to rise, the nested echo runs and raises it to 1, and only then does spin()
    // read its own argument, which must still be "outer".
    platform::postToMain([&] {
        inner = context->call("echo", {std::string("inner")});
        ++testext::record().nestedCalls;
    });
    EXPECT_EQ(context->call("spin", {std::string("outer")}), rt::Value{std::string("outer")});
    EXPECT_EQ(inner, rt::Value{std::string("inner")});
}

TEST_F(ExtensionTest, NewStringStopsAtNulAndLengthZeroIsEmpty) {
    // The extension passes the five bytes of "ab\0cd" with length 5, and the text ends at the NUL,
    // giving "ab".
    EXPECT_EQ(context->call("makeString", {std::string("nul")}), rt::Value{std::string("ab")});
    // Length 0 comes with a null pointer and must give an empty string, which is a different value
    // from null.
    EXPECT_EQ(context->call("makeString", {std::string("empty")}), rt::Value{std::string()});
}

// ---- status events -------------------------------------------------------------

TEST_F(ExtensionTest, EventsAreCopiedAndDeliveredLaterOnTheMainThread) {
    bool onMain = false;
    context->addStatusListener([&](const rt::StatusEvent&) { onMain = platform::isMainThread(); });
    // emit() overwrites its buffers with "x" as soon as the dispatch returns, so intact text below
    // shows that the event was copied.
    context->call("emit", {std::string("com.test.done"), std::string("{\"a\":1}")});
    // The collecting listener is added only after the call has returned. That it still sees the
    // event shows that delivery did not happen inside the call.
    const auto seen = events(*context, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "com.test.done");
    EXPECT_EQ(seen[0].level, "{\"a\":1}");
    EXPECT_TRUE(onMain);
}

TEST_F(ExtensionTest, EventsFromAnotherThreadKeepTheirOrder) {
    // The extension joins its thread before returning, so the whole batch is queued before
    // events() starts to listen.
    context->call("emitFromThread", {std::string("200")});
    const auto seen = events(*context, 200);
    // ASSERT ends the test here if events are missing, since the loop below would otherwise index
    // past the end.
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i].level, std::to_string(i));
}

TEST_F(ExtensionTest, EventsGoOnlyToTheirContextsListeners) {
    const auto other = extension->createContext("other");
    int otherSeen = 0;
    other->addStatusListener([&](const rt::StatusEvent&) { ++otherSeen; });
    int removedSeen = 0;
    const int removed = context->addStatusListener([&](const rt::StatusEvent&) { ++removedSeen; });
    context->removeStatusListener(removed);
    context->call("emit", {std::string("c"), std::string("l")});
    EXPECT_EQ(events(*context, 1).size(), 1u);
    // events() returns as soon as one event has arrived. The extra turn of the loop gives a stray
    // delivery time to show itself.
    platform::runMainLoopFor(20ms);
    EXPECT_EQ(otherSeen, 0);
    EXPECT_EQ(removedSeen, 0);
}

TEST_F(ExtensionTest, DisposedContextsAndNullTextsAreRefused) {
    const auto* code = reinterpret_cast<const uint8_t*>("c");
    EXPECT_EQ(RtDispatchStatusEvent(context->handle(), nullptr, code), RT_INVALID_ARGUMENT);
    EXPECT_EQ(RtDispatchStatusEvent(context->handle(), code, nullptr), RT_INVALID_ARGUMENT);
    EXPECT_EQ(RtDispatchStatusEvent(nullptr, code, code), RT_INVALID_ARGUMENT);

    int seen = 0;
    context->addStatusListener([&](const rt::StatusEvent&) { ++seen; });
    EXPECT_EQ(RtDispatchStatusEvent(context->handle(), code, code), RT_OK);  // queued, not yet delivered
    // Saved first because `context` is reset below, after which the handle can no longer be asked
    // for.
    const RtContext handle = context->handle();
    context->dispose();
    EXPECT_EQ(RtDispatchStatusEvent(handle, code, code), RT_ILLEGAL_STATE);
    context.reset();  // the handle outlives the object: still refused, never dereferenced
    EXPECT_EQ(RtDispatchStatusEvent(handle, code, code), RT_ILLEGAL_STATE);
    // Gives the event queued before dispose() its chance to arrive; it must have been dropped.
    platform::runMainLoopFor(30ms);
    EXPECT_EQ(seen, 0);
}

TEST_F(ExtensionTest, ListenerRemovedByAnEarlierListenerIsNotCalled) {
    int second = 0;
    // Declared before the first listener, which captures it by reference. The id is filled in on
    // registration below, well before an event is delivered.
    int secondID = 0;
    context->addStatusListener([&](const rt::StatusEvent&) { context->removeStatusListener(secondID); });
    secondID = context->addStatusListener([&](const rt::StatusEvent&) { ++second; });
    context->call("emit", {std::string("c"), std::string("l")});
    // The listener added by events() comes third and must still be called, so a removal during
    // delivery may not cut off those that follow.
    EXPECT_EQ(events(*context, 1).size(), 1u);
    EXPECT_EQ(second, 0);
}

}  // namespace
