#pragma once
// The library's conversions between values and JSON text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr const char* kWagerinJSONExceptionName = "JSON is not formated correctly";

// Compact JSON text of a dictionary; absent when the writer produces none.
// Raises platform::Exception "JSON is not formated correctly" when the
// writer reports an error together with data.
std::optional<std::string> JSONData(const nlohmann::json& dictionary);

// Decodes UTF-8 JSON text whose top level is an object or an array. An
// absent text gives absent. Text that is not such JSON (an empty text
// included) logs "JSONERROR: <error>" and raises platform::Exception
// "JSON is not formated correctly". A JSON null inside comes back as null.
std::optional<nlohmann::json> objectFromJSONString(const std::optional<std::string>& text);
