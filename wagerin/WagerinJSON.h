#pragma once
// The library's conversions between values and JSON text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr const char* kWagerinJSONExceptionName = "JSON is not formated correctly";

// Deepest nesting of arrays and objects that the reader accepts; deeper text
// is reported as not JSON rather than risking the stack of later copies.
inline constexpr int kWagerinJSONMaxDepth = 512;

// Compact JSON text of a dictionary (no spaces, no newlines).
// - Absent when the writer produces no text: a text value (or key) that is
//   not valid UTF-8 cannot be written, so nothing is written and nothing is
//   raised or logged.
// - Raises platform::Exception "JSON is not formated correctly" with reason
//   "The JSON returned from the server was improperly formated" when the
//   writer produces text but reports an error: a number that JSON cannot
//   express (NaN or an infinity), which would otherwise come out as null.
std::optional<std::string> JSONData(const nlohmann::json& dictionary);

// Decodes UTF-8 JSON text whose top level is an object or an array.
// - An absent text, or bytes that are not UTF-8 (the text has no UTF-8
//   form), give absent; nothing is parsed, logged or raised.
// - Text that is not such JSON (an empty text, a bare number or string,
//   trailing garbage, nesting deeper than kWagerinJSONMaxDepth) logs
//   "JSONERROR: <error>" and raises platform::Exception "JSON is not formated
//   correctly" with reason "The JSON returned from the server was improperly
//   formated: <error>".
// A JSON null inside comes back as null.
std::optional<nlohmann::json> objectFromJSONString(const std::optional<std::string>& text);
