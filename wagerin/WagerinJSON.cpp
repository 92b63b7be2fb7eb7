#include "wagerin/WagerinJSON.h"

#include <cmath>
#include <vector>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "wagerin/WagerinEncoding.h"

namespace {

constexpr const char* kWriterReason = "The JSON returned from the server was improperly formated";

// True when some number in the value is NaN or infinite. The walk keeps its
// own stack, so a deeply nested value cannot exhaust the thread's.
bool holdsNonFiniteNumber(const nlohmann::json& root) {
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_number_float()) {
            if (!std::isfinite(value->get<double>())) return true;
        } else if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return false;
}

// The deepest nesting of arrays and objects in JSON text, strings skipped.
int nestingDepth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax
// error ... - invalid string: missing closing quote; last read: '..."'" ->
// "parse error at line 1, column 9: syntax error ... - invalid string:
// missing closing quote". The reader quotes what it read last, and a reply
// cut short may hold an access token there: only the position and the kind
// of error are kept.
std::string describe(const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    // A syntax error's text before "; last read:" is the reader's own; other
    // errors (a number too large) quote the input after a blank.
    const bool syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr;
    if (const auto quoted = text.find(syntax ? "; last read:" : " '"); quoted != std::string::npos) text.erase(quoted);
    return text;
}

[[noreturn]] void readerFailed(const std::string& description) {
    platform::log("JSONERROR: " + description);
    throw platform::Exception(kWagerinJSONExceptionName,
                              "The JSON returned from the server was improperly formated: " + description);
}

}  // namespace

std::optional<std::string> JSONData(const nlohmann::json& dictionary) {
    std::string text;
    try {
        text = dictionary.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8: the writer yields nothing
    }
    // A non-finite number is written as null; only then is the walk needed.
    if (text.find("null") != std::string::npos && holdsNonFiniteNumber(dictionary)) {
        throw platform::Exception(kWagerinJSONExceptionName, kWriterReason);
    }
    return text;
}

std::optional<nlohmann::json> objectFromJSONString(const std::optional<std::string>& text) {
    if (!text || !WagerinIsValidUTF8(*text)) return std::nullopt;
    if (nestingDepth(*text) > kWagerinJSONMaxDepth) {
        readerFailed("nesting deeper than " + std::to_string(kWagerinJSONMaxDepth) + " levels");
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        readerFailed(describe(e));
    }
    if (!value.is_object() && !value.is_array()) {
        readerFailed(std::string("the top-level value is ") + value.type_name() + ", not an object or an array");
    }
    return value;
}
