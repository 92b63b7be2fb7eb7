// The test extension. Functions (the full table, in this order):
//   echo(text)          -> text, or null when argument 0 is not a String
//   argKinds(...)       -> "r0,r1,..." the read result of each argument; "!" marks
//                          a failed read that touched its outputs
//   keep(value)         -> null; remembers the handle of argument 0
//   readKept()          -> the read result for the remembered handle
//   returnKept()        -> the remembered handle itself
//   makeString(kind)    -> "nul": from "ab\0cd" with length 5; "empty": length 0
//   readOnThread(text)  -> the read result of argument 0 from another thread
//   emit(code, level)   -> null; queues the event from a buffer it then overwrites
//   emitFromThread(n)   -> null; queues events "0".."n-1" (code "seq") from another thread
//   spin(text)          -> text; runs the main loop until a nested call has been made
//                          first (as a function that waits on the keychain may)
#include "tests/runtime/test_extension.h"

#include <cstring>
#include <string>
#include <thread>

#include "platform/core/main_loop.h"

namespace testext {

Record& record() {
    static Record instance;
    return instance;
}

void reset() { record() = Record{}; }

namespace {

RtValue kept = nullptr;

RtValue returnText(const std::string& text) {
    RtValue value = nullptr;
    RtValueNewUTF8(static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()), &value);
    return value;
}

std::string readArg(uint32_t argc, RtValue argv[], uint32_t i, bool* ok) {
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    *ok = i < argc && RtValueGetUTF8(argv[i], &length, &bytes) == RT_OK;
    return *ok ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

RtValue echo(RtContext, void*, uint32_t argc, RtValue argv[]) {
    bool ok = false;
    const std::string text = readArg(argc, argv, 0, &ok);
    return ok ? returnText(text) : nullptr;
}

RtValue argKinds(RtContext, void*, uint32_t argc, RtValue argv[]) {
    std::string out;
    for (uint32_t i = 0; i < argc; ++i) {
        uint32_t length = 12345;
        const uint8_t* sentinel = reinterpret_cast<const uint8_t*>("sentinel");
        const uint8_t* bytes = sentinel;
        const RtResult result = RtValueGetUTF8(argv[i], &length, &bytes);
        if (!out.empty()) out += ',';
        out += std::to_string(result);
        if (result != RT_OK && (length != 12345 || bytes != sentinel)) out += '!';
    }
    return returnText(out);
}

RtValue keep(RtContext, void*, uint32_t argc, RtValue argv[]) {
    kept = argc > 0 ? argv[0] : nullptr;
    return nullptr;
}

RtValue readKept(RtContext, void*, uint32_t, RtValue[]) {
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    return returnText(std::to_string(RtValueGetUTF8(kept, &length, &bytes)));
}

RtValue returnKept(RtContext, void*, uint32_t, RtValue[]) { return kept; }

RtValue makeString(RtContext, void*, uint32_t argc, RtValue argv[]) {
    bool ok = false;
    const std::string kind = readArg(argc, argv, 0, &ok);
    RtValue value = nullptr;
    if (kind == "nul") RtValueNewUTF8(5, reinterpret_cast<const uint8_t*>("ab\0cd"), &value);
    if (kind == "empty") RtValueNewUTF8(0, nullptr, &value);
    return value;
}

RtValue readOnThread(RtContext, void*, uint32_t argc, RtValue argv[]) {
    RtResult result = RT_OK;
    std::thread([&] {
        uint32_t length = 0;
        const uint8_t* bytes = nullptr;
        result = RtValueGetUTF8(argc > 0 ? argv[0] : nullptr, &length, &bytes);
    }).join();
    return returnText(std::to_string(result));
}

RtValue emit(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    bool ok = false;
    std::string code = readArg(argc, argv, 0, &ok);
    std::string level = readArg(argc, argv, 1, &ok);
    RtDispatchStatusEvent(ctx, reinterpret_cast<const uint8_t*>(code.c_str()),
                          reinterpret_cast<const uint8_t*>(level.c_str()));
    std::fill(code.begin(), code.end(), 'x');
    std::fill(level.begin(), level.end(), 'x');
    return nullptr;
}

RtValue emitFromThread(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    bool ok = false;
    const int count = std::stoi("0" + readArg(argc, argv, 0, &ok));
    std::thread([ctx, count] {
        for (int i = 0; i < count; ++i) {
            const std::string level = std::to_string(i);
            RtDispatchStatusEvent(ctx, reinterpret_cast<const uint8_t*>("seq"),
                                  reinterpret_cast<const uint8_t*>(level.c_str()));
        }
    }).join();
    return nullptr;
}

RtValue spin(RtContext, void*, uint32_t argc, RtValue argv[]) {
    const int before = record().nestedCalls;
    platform::runMainLoopUntil([before] { return record().nestedCalls > before; }, std::chrono::seconds(5));
    return echo(nullptr, nullptr, argc, argv);
}

#define ENTRY(fn) {reinterpret_cast<const uint8_t*>(#fn), nullptr, &fn}
const RtNamedFunction fullTable[] = {
    ENTRY(echo), ENTRY(argKinds), ENTRY(keep), ENTRY(readKept), ENTRY(returnKept),
    ENTRY(makeString), ENTRY(readOnThread), ENTRY(emit), ENTRY(emitFromThread), ENTRY(spin),
};
#undef ENTRY

void contextInitializer(void*, const uint8_t* contextType, RtContext, uint32_t* count,
                        const RtNamedFunction** functions) {
    const std::string type = reinterpret_cast<const char*>(contextType);
    record().contextTypes.push_back(type);
    if (type == kBrokenType) {
        *count = 3;
        *functions = nullptr;
    } else if (type == kSmallType) {
        *count = 1;
        *functions = fullTable;
    } else {
        *count = sizeof fullTable / sizeof fullTable[0];
        *functions = fullTable;
    }
}

void contextFinalizer(RtContext ctx) { record().finalizedContexts.push_back(ctx); }

}  // namespace
}  // namespace testext

extern "C" void TestExtensionInitializer(void** extensionData, RtContextInitializer* contextInitializer,
                                         RtContextFinalizer* contextFinalizer) {
    ++testext::record().extensionInitialized;
    *extensionData = nullptr;
    *contextInitializer = &testext::contextInitializer;
    *contextFinalizer = &testext::contextFinalizer;
}

extern "C" void TestExtensionFinalizer(void*) { ++testext::record().extensionFinalized; }
