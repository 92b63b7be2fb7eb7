// The reply decoder on arbitrary bytes. A decoded value must be an object
// or an array that the writer turns back into text decoding to the same
// value; the decoder's own exception is an expected outcome, nothing else
// may escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "wagerin/WagerinEncoding.h"
#include "wagerin/WagerinJSON.h"

namespace {

int depthOf(const nlohmann::json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& child : value) deepest = std::max(deepest, depthOf(child));
        ++deepest;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder logs each error; keep the fuzzer's output readable.
    platform::setLogSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::optional<nlohmann::json> value;
    try {
        value = objectFromJSONString(input);
    } catch (const platform::Exception& e) {
        FUZZ_CHECK(e.name() == kWagerinJSONExceptionName, "the decoder raised an exception of another name");
        FUZZ_CHECK(WagerinIsValidUTF8(input), "bytes that are not UTF-8 were parsed");
        return 0;
    }
    if (!WagerinIsValidUTF8(input)) {
        FUZZ_CHECK(!value, "bytes that are not UTF-8 gave a value");
        return 0;
    }
    FUZZ_CHECK(value.has_value(), "UTF-8 text neither decoded nor raised");
    FUZZ_CHECK(value->is_object() || value->is_array(), "the top level is not an object or an array");
    FUZZ_CHECK(depthOf(*value) <= kWagerinJSONMaxDepth, "a value nested deeper than the reader accepts");

    std::optional<std::string> text;
    try {
        text = JSONData(*value);
    } catch (const platform::Exception&) {
        FUZZ_CHECK(false, "a decoded value cannot be written back");
    }
    FUZZ_CHECK(text.has_value(), "a decoded value gives no text");
    const auto again = objectFromJSONString(*text);
    FUZZ_CHECK(again.has_value() && *again == *value, "written text decodes to another value");
    return 0;
}
