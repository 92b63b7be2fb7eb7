// Reading arguments and making Strings through the extension interface.
// A test extension, bound by name through a name table made here, is called
// with arguments built from the input (null, Booleans, Numbers, Strings of
// any bytes). Inside the call it reads every argument, reads handles that
// the input forges, and makes Strings of input bytes with input lengths; the
// results are checked against what the interface promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "runtime/runtime.h"

namespace {

// What the harness passes and expects, read by the extension's function.
struct Probe {
    // Each entry is also what checkRead expects to read back from the handle at the same index of
    // argv.
    std::vector<rt::Value> args;
    std::vector<std::uintptr_t> forged;  // offsets added to argument handles
    std::string makeBytes;               // bytes for RtValueNewUTF8
    std::vector<std::uint32_t> makeLengths;
    std::vector<std::string> made;       // the Strings the function made
    std::size_t returnIndex = 0;
};
// File-wide because the runtime calls probeFunction back: LLVMFuzzerTestOneInput fills the inputs
// before call(), and the function leaves its Strings in made for the comparison afterwards.
Probe probe;

// Reads one handle and judges the outcome. With expected set, the result must fit that value: a
// String gives its exact size and bytes, anything else gives RT_TYPE_MISMATCH. A null expected
// stands for a null or forged handle, where success, a type mismatch and an invalid value are all
// accepted.
void checkRead(RtValue handle, const rt::Value* expected) {
    // Marker values reveal a write to the outputs: after any result other than RT_OK both must be
    // unchanged.
    std::uint32_t length = 0xDEADBEEF;
    const std::uint8_t* const sentinel = reinterpret_cast<const std::uint8_t*>("sentinel");
    const std::uint8_t* bytes = sentinel;
    const RtResult result = RtValueGetUTF8(handle, &length, &bytes);
    if (result != RT_OK) {
        FUZZ_CHECK(length == 0xDEADBEEF && bytes == sentinel, "a failed read touched its outputs");
    }
    if (expected == nullptr) {
        // RT_OK has to be allowed because a forged offset of 0 leaves a real argument handle as it
        // was.
        FUZZ_CHECK(result == RT_OK || result == RT_TYPE_MISMATCH || result == RT_INVALID_VALUE,
                   "a forged handle gave an unexpected result");
    } else if (const auto* text = std::get_if<std::string>(expected)) {
        FUZZ_CHECK(result == RT_OK, "a String argument could not be read");
        FUZZ_CHECK(length == text->size(), "a String argument read with the wrong length");
        FUZZ_CHECK(std::memcmp(bytes, text->data(), length) == 0, "a String argument read with other bytes");
    } else {
        FUZZ_CHECK(result == RT_TYPE_MISMATCH, "a value that is no String was read as one");
    }
    // The terminator sits just past the counted bytes: for a String of 3 bytes, bytes[3] must be
    // 0.
    if (result == RT_OK) FUZZ_CHECK(bytes[length] == 0, "read bytes are not NUL-terminated");
}

RtValue probeFunction(RtContext, void*, std::uint32_t argc, RtValue argv[]) {
    FUZZ_CHECK(argc == probe.args.size(), "the call has another number of arguments");
    for (std::uint32_t i = 0; i < argc; ++i) checkRead(argv[i], &probe.args[i]);
    checkRead(nullptr, nullptr);
    for (std::size_t i = 0; i < probe.forged.size(); ++i) {
        // Offsets are spread over the arguments in turn: with 2 arguments, the third offset (i =
        // 2) is added to argv[0]. With no arguments the base is 0, so the offset itself becomes
        // the handle. The addition is unsigned and may wrap.
        const auto base = argc > 0 ? reinterpret_cast<std::uintptr_t>(argv[i % argc]) : std::uintptr_t{0};
        checkRead(reinterpret_cast<RtValue>(base + probe.forged[i]), nullptr);
    }

    std::vector<RtValue> made;
    std::size_t offset = 0;
    for (std::uint32_t length : probe.makeLengths) {
        const std::size_t available = probe.makeBytes.size() - offset;
        // Clamps the length to the unread bytes, so reads stay inside makeBytes: with 10 bytes,
        // lengths 4, 100 and 3 become 4, 6 and 0. This also keeps offset from passing size(), so
        // the subtraction above cannot wrap.
        length = static_cast<std::uint32_t>(std::min<std::size_t>(length, available));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(probe.makeBytes.data()) + offset;
        RtValue value = nullptr;
        // An empty String is made from a null pointer, which must succeed; the check after the
        // loop wants the same pointer refused for length 1.
        FUZZ_CHECK(RtValueNewUTF8(length, length ? bytes : nullptr, &value) == RT_OK, "a String could not be made");
        std::string expected(reinterpret_cast<const char*>(bytes), length);
        // A made String is expected to end at its first zero byte: the four bytes a, b, 0, c give
        // "ab". Without a zero byte find returns npos and substr keeps everything. The offset
        // still moves on by the full length.
        expected = expected.substr(0, expected.find('\0'));
        const rt::Value asValue = expected;
        checkRead(value, &asValue);
        probe.made.push_back(expected);
        made.push_back(value);
        offset += length;
    }
    RtValue unused = nullptr;
    FUZZ_CHECK(RtValueNewUTF8(1, nullptr, &unused) == RT_INVALID_ARGUMENT, "made a String from null bytes");
    FUZZ_CHECK(RtValueNewUTF8(0, nullptr, nullptr) == RT_INVALID_ARGUMENT, "made a String into no handle");
    if (made.empty()) return nullptr;
    // The index wraps to the Strings made: 7 with 3 Strings picks number 1. LLVMFuzzerTestOneInput
    // repeats this modulo on probe.made, so both vectors must grow together.
    return made[probe.returnIndex % made.size()];
}

// Has static storage because contextInitializer hands out a pointer to it, not a copy.
RtNamedFunction functions[] = {{reinterpret_cast<const std::uint8_t*>("probe"), nullptr, probeFunction}};

void contextInitializer(void*, const std::uint8_t*, RtContext, std::uint32_t* count, const RtNamedFunction** table) {
    *count = 1;
    *table = functions;
}

void contextFinalizer(RtContext) {}

}  // namespace

extern "C" void FuzzExtensionInitializer(void** data, RtContextInitializer* init, RtContextFinalizer* fini) {
    *data = nullptr;
    *init = contextInitializer;
    *fini = contextFinalizer;
}

// The program's name table: the runtime binds the extension through it.
extern "C" const RtNameTableEntry wagerinRuntimeNameTable[] = {
    {"FuzzExtensionInitializer", reinterpret_cast<void (*)()>(&FuzzExtensionInitializer)},
    {nullptr, nullptr},
};

namespace {

// Built on the first input and shared by later ones. The runtime is declared before the instance
// made from it, so it is destroyed after it.
std::shared_ptr<rt::Context> context() {
    static rt::Runtime runtime(wagerinRuntimeNameTable);
    static std::shared_ptr<rt::Context> instance = [] {
        rt::ExtensionDescriptor descriptor;
        descriptor.id = "com.example.fuzz";
        descriptor.initializer = "FuzzExtensionInitializer";
        return runtime.loadExtension(descriptor)->createContext("");
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::initMainThread();
    platform::setLogSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Clears what the previous input left, above all made, which probeFunction only appends to.
    probe = Probe{};
    const std::size_t argc = input.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < argc; ++i) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: probe.args.emplace_back(std::monostate{}); break;
            case 1: probe.args.emplace_back(input.ConsumeBool()); break;
            case 2: probe.args.emplace_back(input.ConsumeFloatingPoint<double>()); break;
            default: probe.args.emplace_back(input.ConsumeRandomLengthString(256)); break;
        }
    }
    const std::size_t forged = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < forged; ++i) probe.forged.push_back(input.ConsumeIntegral<std::uintptr_t>());
    const std::size_t makes = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < makes; ++i) probe.makeLengths.push_back(input.ConsumeIntegral<std::uint32_t>());
    probe.returnIndex = input.ConsumeIntegral<std::uint8_t>();
    // Read last, since it takes whatever input remains.
    probe.makeBytes = input.ConsumeRemainingBytesAsString();

    // Outside a call the interface refuses to work.
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    RtValue value = nullptr;
    FUZZ_CHECK(RtValueGetUTF8(nullptr, &length, &bytes) == RT_WRONG_THREAD, "a read outside a call");
    FUZZ_CHECK(RtValueNewUTF8(0, nullptr, &value) == RT_WRONG_THREAD, "a String made outside a call");

    const rt::Value result = context()->call("probe", probe.args);
    if (probe.made.empty()) {
        // With no lengths in the input probeFunction returns a null handle, which must arrive as
        // the empty alternative.
        FUZZ_CHECK(std::holds_alternative<std::monostate>(result), "a null result came back as a value");
    } else {
        const auto* text = std::get_if<std::string>(&result);
        FUZZ_CHECK(text && *text == probe.made[probe.returnIndex % probe.made.size()],
                   "the returned String is not the one made");
    }
    return 0;
}
