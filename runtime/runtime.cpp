// The extension interface: binding by name, contexts and their function
// tables, per-call value handles and the status-event queue.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "runtime/runtime.h"

namespace rt {

namespace {

// ---- Value handles -------------------------------------------------------
//
// Each call of a registered function gets an arena of values. A handle packs
// the arena's serial number (never reused) with the value's index, so a
// handle from another call, a finished call or another thread is recognised
// as invalid without being dereferenced.

constexpr unsigned kIndexBits = 24;
// The low 24 bits of a handle hold the index field, values up to 16,777,215, and the serial number
// takes the bits above them.
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

// Lives on the stack of Context::call for one call, so the values and the text pointers handed out
// by RtValueGetUTF8 end with that call.
struct Arena {
    std::uint64_t serial;
    // RtValueGetUTF8 gives out pointers into these strings; if a push_back moved the elements,
    // short strings stored inside the object would move their text too.
    std::deque<Value> values;  // a deque keeps element addresses stable
};

// Shared by the threads, unlike callStack, so two threads cannot draw the same serial.
std::atomic<std::uint64_t> nextArenaSerial{1};
thread_local std::vector<Arena*> callStack;  // innermost call last

// The index is stored plus one, which leaves 0 in the index field as a mark of an invalid handle.
// With serial 3 and index 0 the handle is (3 << 24) | 1, or 0x3000001.
RtValue handleFor(const Arena& arena, std::size_t index) {
    return reinterpret_cast<RtValue>(static_cast<std::uintptr_t>((arena.serial << kIndexBits) | (index + 1)));
}

// The value a handle names in the current call, or null.
Value* lookup(RtValue handle) {
    if (callStack.empty() || handle == nullptr) return nullptr;
    // Handles are checked against the innermost call alone, so during a nested call the outer
    // call's handles are refused until the nested one returns.
    Arena& arena = *callStack.back();
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    const std::uint64_t index = bits & kIndexMask;
    // The serial is compared before the index is used, and an index past the end is refused, so a
    // made-up handle yields null instead of reading outside the deque.
    if ((bits >> kIndexBits) != arena.serial || index == 0 || index > arena.values.size()) return nullptr;
    return &arena.values[index - 1];
}

// The caller must have checked that callStack is not empty, because back() is taken without a
// test.
RtResult addValue(Value value, RtValue* handle) {
    Arena& arena = *callStack.back();
    // The last value accepted gets index field kIndexMask; one more would carry into the serial
    // bits and name another arena.
    if (arena.values.size() >= kIndexMask) return RT_NO_MEMORY;
    arena.values.push_back(std::move(value));
    *handle = handleFor(arena, arena.values.size() - 1);
    return RT_OK;
}

// Makes an arena current for this thread while the scope lives. The destructor also pops it when
// an exception leaves the call, so lookup does not meet a dead arena.
class CallScope {
public:
    explicit CallScope(Arena& arena) { callStack.push_back(&arena); }
    ~CallScope() { callStack.pop_back(); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// ---- Context registry ------------------------------------------------------
//
// Context handles are numbers, never reused; the registry maps the live ones
// to their state, so a handle of a disposed context is refused, never
// dereferenced.

std::mutex registryMutex;
// Weak pointers, so that being registered does not keep a context's state alive. Guarded by
// registryMutex, as is nextContextID.
std::unordered_map<std::uintptr_t, std::weak_ptr<Context::State>> registry;
// Starts at 1 so that no context gets a null handle. RtDispatchStatusEvent also compares against
// it to tell a handle that was once given out from one that was not.
std::uintptr_t nextContextID = 1;

}  // namespace

// Kept apart from Context so that a running call and a posted event can refer to the state without
// needing the Context object itself.
struct Context::State {
    std::uintptr_t id = 0;
    std::string extensionID;
    std::string type;
    RtContextFinalizer finalizer = nullptr;
    // Atomic because RtDispatchStatusEvent reads it from other threads, and because dispose()
    // relies on an exchange to run its body once.
    std::atomic<bool> disposed{false};

    struct Function {
        RtFunction function;
        void* data;
    };
    std::vector<std::string> names;  // registration order
    std::unordered_map<std::string, Function> functions;

    int nextListenerID = 1;
    std::map<int, std::shared_ptr<std::function<void(const StatusEvent&)>>> listeners;  // by id = add order

    RtContext handle() const { return reinterpret_cast<RtContext>(id); }

    // Works from a snapshot of the ids, since a listener may add or remove listeners while it
    // runs. With listeners 1, 2 and 3, if 1 removes 2 and adds 4, then 3 still gets this event and
    // 4 starts with the next one.
    void deliver(const StatusEvent& event) {
        std::vector<int> ids;
        for (const auto& entry : listeners) ids.push_back(entry.first);
        for (const int listenerID : ids) {
            if (disposed) return;
            const auto found = listeners.find(listenerID);
            if (found == listeners.end()) continue;  // removed by an earlier listener
            // This copy of the pointer keeps the function object alive when the listener removes
            // itself or disposes the context.
            const auto listener = found->second;
            // A listener that throws a std::exception is logged and the remaining listeners still
            // get the event.
            try {
                (*listener)(event);
            } catch (const std::exception& e) {
                platform::log(std::string("Status listener failed: ") + e.what());
            }
        }
    }
};

namespace {

// The caller must hold registryMutex. Null means the id is unknown, was erased by dispose(), or
// its state is already gone.
std::shared_ptr<Context::State> registeredState(RtContext ctx) {
    const auto id = reinterpret_cast<std::uintptr_t>(ctx);
    const auto found = registry.find(id);
    return found == registry.end() ? nullptr : found->second.lock();
}

}  // namespace

// ---- Context -----------------------------------------------------------------

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context::~Context() { dispose(); }

Value Context::call(const std::string& name, const std::vector<Value>& args) {
    const std::shared_ptr<State> state = state_;  // alive even if disposed during the call
    if (state->disposed) throw Error("the context of " + state->extensionID + " has been disposed");
    const auto found = state->functions.find(name);
    if (found == state->functions.end()) {
        throw Error("the context of " + state->extensionID + " has no function \"" + name + "\"");
    }
    const State::Function function = found->second;
    // Stopping one short of the arena's limit leaves the called function room to create at least
    // one value for its result.
    if (args.size() >= kIndexMask) throw Error("too many arguments for \"" + name + "\"");

    Arena arena{nextArenaSerial.fetch_add(1), {}};
    std::vector<RtValue> argv;
    argv.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        arena.values.push_back(args[i]);
        argv.push_back(handleFor(arena, i));
    }
    // Declared after the arena, so it is destroyed first and callStack does not keep a pointer to
    // a destroyed arena.
    CallScope scope(arena);
    const RtValue result =
        function.function(state->handle(), function.data, static_cast<std::uint32_t>(argv.size()), argv.data());
    if (result == nullptr) return std::monostate{};
    // The result may be a new value or one of the argument handles. It is copied out while the
    // arena is still current, because the return value is built before the locals are destroyed.
    if (const Value* value = lookup(result)) return *value;
    platform::log("Extension function \"" + name + "\" of " + state->extensionID +
                  " returned an invalid value; using null");
    return std::monostate{};
}

void Context::dispose() {
    // The flag is set before anything else, so a finalizer that leads back here returns at once
    // and the finalizer cannot run twice.
    if (state_->disposed.exchange(true)) return;
    {
        // The lock is released before the finalizer runs. The finalizer may call
        // RtDispatchStatusEvent, which takes the same non-recursive mutex and would otherwise
        // deadlock; now it gets RT_ILLEGAL_STATE.
        std::lock_guard lock(registryMutex);
        registry.erase(state_->id);
    }
    state_->listeners.clear();
    if (state_->finalizer) state_->finalizer(state_->handle());
}

bool Context::isDisposed() const { return state_->disposed; }

int Context::addStatusListener(std::function<void(const StatusEvent&)> listener) {
    // An id is used up even when the listener is empty or the context is disposed. Such an id
    // names nothing, and removing it has no effect.
    const int id = state_->nextListenerID++;
    if (listener && !state_->disposed) {
        state_->listeners.emplace(id, std::make_shared<std::function<void(const StatusEvent&)>>(std::move(listener)));
    }
    return id;
}

void Context::removeStatusListener(int id) { state_->listeners.erase(id); }

std::vector<std::string> Context::functionNames() const { return state_->names; }
const std::string& Context::extensionID() const { return state_->extensionID; }
const std::string& Context::contextType() const { return state_->type; }
RtContext Context::handle() const { return state_->handle(); }

// ---- Extension ---------------------------------------------------------------

struct Extension::State {
    ExtensionDescriptor descriptor;
    // Set by the extension's initializer and passed back unchanged to the context initializer and
    // the extension finalizer.
    void* data = nullptr;
    RtContextInitializer contextInitializer = nullptr;
    RtContextFinalizer contextFinalizer = nullptr;
    RtExtensionFinalizer finalizer = nullptr;
    bool loaded = true;
    // Kept to dispose the live contexts on unload; being weak, it leaves their lifetime to the
    // holders.
    std::vector<std::weak_ptr<Context>> contexts;

    // Clearing the flag first makes createContext throw if a context finalizer leads to it, so the
    // list does not change during the loop. The extension finalizer comes last, because context
    // finalizers may still need the data it releases.
    void unload() {
        if (!loaded) return;
        loaded = false;
        for (const auto& weak : contexts) {
            if (const auto context = weak.lock()) context->dispose();
        }
        contexts.clear();
        if (finalizer) finalizer(data);
    }
};

Extension::Extension(std::unique_ptr<State> state) : state_(std::move(state)) {}
Extension::~Extension() = default;

const ExtensionDescriptor& Extension::descriptor() const { return state_->descriptor; }

std::shared_ptr<Context> Extension::createContext(const std::string& type) {
    if (!state_->loaded) throw Error("extension " + state_->descriptor.id + " has been unloaded");

    auto contextState = std::make_shared<Context::State>();
    contextState->extensionID = state_->descriptor.id;
    contextState->type = type;
    contextState->finalizer = state_->contextFinalizer;
    {
        // Registered before the initializer runs, so a status event that the initializer
        // dispatches with this handle is accepted.
        std::lock_guard lock(registryMutex);
        contextState->id = nextContextID++;
        registry.emplace(contextState->id, contextState);
    }
    // Uses plain new because the constructor is private: Extension is a friend, std::make_shared
    // is not.
    std::shared_ptr<Context> context(new Context(contextState));

    // Drops the entries of destroyed contexts, so the list does not grow with every context ever
    // created.
    std::erase_if(state_->contexts, [](const std::weak_ptr<Context>& weak) { return weak.expired(); });
    state_->contexts.push_back(context);

    if (state_->contextInitializer) {
        // An initializer that leaves both untouched yields a context with no functions.
        std::uint32_t count = 0;
        const RtNamedFunction* table = nullptr;
        state_->contextInitializer(state_->data, reinterpret_cast<const std::uint8_t*>(type.c_str()),
                                   contextState->handle(), &count, &table);
        if (count > 0 && table == nullptr) {
            // The context initializer has already run, so the context finalizer is run before the
            // error is reported.
            context->dispose();
            throw Error("extension " + state_->descriptor.id + ": the context initializer gave " +
                        std::to_string(count) + " functions but no table");
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const RtNamedFunction& entry = table[i];
            if (entry.name == nullptr || entry.function == nullptr) {
                platform::log("Extension " + state_->descriptor.id + ": function table entry " + std::to_string(i) +
                              " has no name or no function; skipped");
                continue;
            }
            std::string name(reinterpret_cast<const char*>(entry.name));
            // On a repeated name the later entry wins and the name keeps its first position: a
            // table of a, b, a lists a, b, and a calls the third entry.
            const auto [where, added] = contextState->functions.insert_or_assign(
                name, Context::State::Function{entry.function, entry.functionData});
            (void)where;
            if (added) contextState->names.push_back(std::move(name));
        }
    }
    return context;
}

// ---- Runtime -----------------------------------------------------------------

namespace {

// Returns a generic function pointer that the caller must cast back to the real type before
// calling. A null table gives null.
void (*lookupName(const RtNameTableEntry* table, const std::string& name))(void) {
    for (const RtNameTableEntry* entry = table; entry && entry->name; ++entry) {
        if (name == entry->name) return entry->function;
    }
    return nullptr;
}

}  // namespace

Runtime::Runtime(const RtNameTableEntry* nameTable) : nameTable_(nameTable) {}

Runtime::~Runtime() {
    // Extensions are unloaded in reverse load order, so one loaded later is finalized before those
    // it was loaded after.
    for (auto it = extensions_.rbegin(); it != extensions_.rend(); ++it) (*it)->state_->unload();
}

std::shared_ptr<Extension> Runtime::loadExtension(const ExtensionDescriptor& descriptor) {
    // Only the id is compared; the rest of a second descriptor with the same id is ignored.
    if (auto loaded = extension(descriptor.id)) return loaded;

    const auto initializer = reinterpret_cast<RtExtensionInitializer>(lookupName(nameTable_, descriptor.initializer));
    if (initializer == nullptr) {
        throw Error("extension " + descriptor.id + ": initializer \"" + descriptor.initializer +
                    "\" is not in the name table");
    }
    // The finalizer is resolved before the initializer runs, so a missing name fails while the
    // extension has nothing to clean up.
    RtExtensionFinalizer finalizer = nullptr;
    if (!descriptor.finalizer.empty()) {
        finalizer = reinterpret_cast<RtExtensionFinalizer>(lookupName(nameTable_, descriptor.finalizer));
        if (finalizer == nullptr) {
            throw Error("extension " + descriptor.id + ": finalizer \"" + descriptor.finalizer +
                        "\" is not in the name table");
        }
    }

    auto state = std::make_unique<Extension::State>();
    state->descriptor = descriptor;
    state->finalizer = finalizer;
    initializer(&state->data, &state->contextInitializer, &state->contextFinalizer);
    std::shared_ptr<Extension> loaded(new Extension(std::move(state)));
    extensions_.push_back(loaded);
    return loaded;
}

std::shared_ptr<Extension> Runtime::extension(const std::string& id) const {
    for (const auto& loaded : extensions_) {
        if (loaded->descriptor().id == id) return loaded;
    }
    return nullptr;
}

}  // namespace rt

// ---- The C interface -----------------------------------------------------------

using rt::Value;

extern "C" RtResult RtValueGetUTF8(RtValue value, std::uint32_t* length, const std::uint8_t** bytes) {
    // An empty stack means that this thread is not inside a call, which also covers the main
    // thread between calls.
    if (rt::callStack.empty()) return RT_WRONG_THREAD;
    if (bytes == nullptr) return RT_INVALID_ARGUMENT;
    const Value* found = rt::lookup(value);
    if (found == nullptr) return RT_INVALID_VALUE;
    const auto* text = std::get_if<std::string>(found);
    if (text == nullptr) return RT_TYPE_MISMATCH;
    if (text->size() > UINT32_MAX) return RT_INVALID_VALUE;
    // The length does not count the terminating zero that c_str() supplies. The bytes belong to
    // the arena and stay readable until the call returns.
    if (length) *length = static_cast<std::uint32_t>(text->size());
    *bytes = reinterpret_cast<const std::uint8_t*>(text->c_str());
    return RT_OK;
}

extern "C" RtResult RtValueNewUTF8(std::uint32_t length, const std::uint8_t* bytes, RtValue* value) {
    if (rt::callStack.empty()) return RT_WRONG_THREAD;
    if (value == nullptr || (length > 0 && bytes == nullptr)) return RT_INVALID_ARGUMENT;
    std::size_t size = 0;
    if (length > 0) {
        // The text ends at the first zero byte, so a length that counts the terminator also works:
        // length 3 for the bytes a, b, 0 stores "ab".
        const void* nul = std::memchr(bytes, 0, length);
        size = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes) : length;
    }
    std::string text;
    if (size > 0) text.assign(reinterpret_cast<const char*>(bytes), size);
    return rt::addValue(std::move(text), value);
}

extern "C" RtResult RtDispatchStatusEvent(RtContext ctx, const std::uint8_t* code, const std::uint8_t* level) {
    if (ctx == nullptr || code == nullptr || level == nullptr) return RT_INVALID_ARGUMENT;
    // Copies both strings, so the caller may free its buffers as soon as this returns.
    rt::StatusEvent event{reinterpret_cast<const char*>(code), reinterpret_cast<const char*>(level)};

    std::lock_guard lock(rt::registryMutex);
    const std::shared_ptr<rt::Context::State> state = rt::registeredState(ctx);
    if (state == nullptr || state->disposed) {
        const auto id = reinterpret_cast<std::uintptr_t>(ctx);
        // Ids are given out in rising order. With nextContextID at 4, handle 2 belonged to a
        // context that is gone and gives RT_ILLEGAL_STATE, while handle 9 was not issued and gives
        // RT_INVALID_ARGUMENT.
        return id < rt::nextContextID ? RT_ILLEGAL_STATE : RT_INVALID_ARGUMENT;
    }
    // Posting under the lock keeps the main loop's order the order of queueing.
    platform::postToMain([weak = std::weak_ptr<rt::Context::State>(state), event = std::move(event)] {
        // Checked again because the context may be disposed between posting and delivery; the weak
        // pointer keeps a queued event from prolonging its life.
        if (const auto target = weak.lock(); target && !target->disposed) target->deliver(event);
    });
    return RT_OK;
}
