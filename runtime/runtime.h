#pragma once
// The script runtime: it loads native extensions through the C interface of
// extension_api.h, gives scripts extension contexts whose functions they
// call by name, and delivers the status events that extensions queue.
//
// Everything here except RtDispatchStatusEvent is used on the main thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runtime/extension_api.h"

// The name table that packaging generates (wagerin_runtime_name_table in
// CMake) and links into the program.
extern "C" const RtNameTableEntry wagerinRuntimeNameTable[];

namespace rt {

// A script value as it crosses into an extension: null (or undefined),
// Boolean, Number or String.
using Value = std::variant<std::monostate, bool, double, std::string>;

struct StatusEvent {
    std::string code;
    std::string level;
};

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform name under which descriptors list their native code,
// e.g. "linux-x86_64".
const std::string& platformName();

// An extension descriptor (XML):
//
//   <extension xmlns="urn:wagerin:runtime:extension:1">
//     <id>com.wagerin.sdk</id>
//     <versionNumber>1.0.0</versionNumber>              (optional)
//     <platforms>
//       <platform name="linux-x86_64">
//         <applicationDeployment>
//           <nativeLibrary>libcom.wagerin.sdk.a</nativeLibrary>  (optional)
//           <initializer>WagerinExtensionInitializer</initializer>
//           <finalizer>WagerinExtensionFinalizer</finalizer>     (optional)
//         </applicationDeployment>
//       </platform>
//     </platforms>
//   </extension>
//
// The platform used is the one named platformName(). Initializer and
// finalizer must be C identifiers (they become symbols of the name table).
struct ExtensionDescriptor {
    std::string id;
    std::string version;
    std::string nativeLibrary;
    std::string initializer;
    std::string finalizer;  // empty when there is none

    // Both throw rt::Error with a message that names the problem (and the
    // file, for fromFile).
    static ExtensionDescriptor fromFile(const std::string& path);
    static ExtensionDescriptor fromText(const std::string& xml);
};

// An application descriptor (XML):
//
//   <application xmlns="urn:wagerin:runtime:application:1">
//     <id>com.example.game</id>
//     <versionNumber>1.0.0</versionNumber>              (optional)
//     <content>main.js</content>      (the script, relative to the bundle)
//     <extensions>                                      (optional)
//       <extensionID>com.wagerin.sdk</extensionID>
//     </extensions>
//     <urlSchemes>                                      (optional)
//       <scheme>wagerin-demo</scheme>
//     </urlSchemes>
//     <settings>                                        (optional)
//       <setting name="apiHost">https://127.0.0.1:8443</setting>
//     </settings>
//   </application>
//
// The content path may not be absolute nor leave the bundle ("..").
struct AppDescriptor {
    std::string id;
    std::string version;
    std::string content;
    std::vector<std::string> extensionIDs;
    std::vector<std::string> urlSchemes;
    std::map<std::string, std::string> settings;

    static AppDescriptor fromFile(const std::string& path);
    static AppDescriptor fromText(const std::string& xml);
};

class Extension;
class Runtime;

// An extension context: one set of registered functions and one stream of
// status events.
class Context : public std::enable_shared_from_this<Context> {
public:
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Calls a registered function with the arguments as value handles that
    // are valid only during the call; returns its result (null for none).
    // Throws rt::Error for an unknown function or a disposed context.
    Value call(const std::string& name, const std::vector<Value>& args);

    // Runs the context finalizer once; afterwards calls throw and queued or
    // new status events are dropped.
    void dispose();
    bool isDisposed() const;

    // Listeners receive this context's status events on the main thread, in
    // the order they were queued. Ids are never reused.
    int addStatusListener(std::function<void(const StatusEvent&)> listener);
    void removeStatusListener(int id);

    std::vector<std::string> functionNames() const;  // in registration order
    const std::string& extensionID() const;
    const std::string& contextType() const;
    RtContext handle() const;

    struct State;

private:
    friend class Extension;
    explicit Context(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A loaded extension.
class Extension {
public:
    ~Extension();
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;

    // Runs the context initializer with the type and registers the table it
    // hands back. Throws rt::Error when the extension has been unloaded or
    // the initializer hands back no table for a non-zero count.
    std::shared_ptr<Context> createContext(const std::string& type);
    const ExtensionDescriptor& descriptor() const;

    struct State;

private:
    friend class Runtime;
    explicit Extension(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class Runtime {
public:
    // `nameTable` is ended by {nullptr, nullptr}; it must outlive the runtime.
    explicit Runtime(const RtNameTableEntry* nameTable);
    ~Runtime();  // disposes the live contexts, then runs the extension finalizers
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Binds the descriptor's initializer (and finalizer) by name and runs the
    // initializer once. Loading an id again returns the loaded extension.
    // Throws rt::Error naming what is missing from the name table.
    std::shared_ptr<Extension> loadExtension(const ExtensionDescriptor& descriptor);
    std::shared_ptr<Extension> extension(const std::string& id) const;  // null when not loaded

private:
    const RtNameTableEntry* nameTable_;
    std::vector<std::shared_ptr<Extension>> extensions_;  // in load order
};

// Runs an app's content script (JavaScript) on the main loop. The script
// sees these globals:
//   ExtensionContext.createExtensionContext(extensionID, contextType)
//       -> a context {call(name, ...args), dispose(),
//          addEventListener(type, fn), removeEventListener(type, fn)},
//          or null when no such extension is available to the app
//   StatusEvent.STATUS ("status"): events {type, code, level}
//   NativeApplication.nativeApplication.addEventListener / removeEventListener
//       for InvokeEvent.INVOKE ("invoke"): events {type, arguments: [url]}
//   NativeApplication.nativeApplication.exit([code])
//   NativeApplication.nativeApplication.settings: the app's settings, name -> text
//       (empty without an app descriptor)
//   trace(...args)   one line to the system log, arguments joined by spaces
//   setTimeout(fn, ms, ...args) -> id, clearTimeout(id)
// An uncaught error (syntax, top level, listener or timer) is logged as
// "<file>:<line>: <message>" and ends the app with status 1.
class ScriptHost {
public:
    // `app` limits createExtensionContext to the extensions it lists; without
    // it every loaded extension is available. The script runs from run().
    ScriptHost(Runtime& runtime, std::string source, std::string sourceURI,
               std::optional<AppDescriptor> app = std::nullopt);
    // Reads the app's content script from the bundle directory; throws
    // rt::Error when it cannot be read.
    static std::unique_ptr<ScriptHost> forApp(Runtime& runtime, const AppDescriptor& app,
                                              const std::string& bundleDirectory);
    ~ScriptHost();  // disposes the contexts the script created
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Runs the script, then the main loop until the app exits; returns the
    // exit code. The limited form returns nullopt when the app is still
    // running after `limit` (it may be resumed with another run).
    int run();
    std::optional<int> run(std::chrono::milliseconds limit);

    // Opens the app with a URL: an invoke event for the script. Events that
    // come before the script has an invoke listener wait for one. Safe from
    // any thread.
    void deliverInvoke(const std::string& url);

    bool hasExited() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rt
