#pragma once
// Small text routines of the service: query and form parsing, escaping for
// HTML, URLs and scripts, base64 decoding and random identifiers.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wagerin_service::text {

// Percent-decodes; with `plusIsSpace` a "+" becomes a blank (form and query
// encoding). A malformed escape is kept as it stands.
std::string urlDecode(std::string_view text, bool plusIsSpace);

// "a=1&b=2" to decoded pairs; a later key replaces an earlier one; a piece
// without "=" gives an empty value.
std::map<std::string, std::string> parseQuery(std::string_view raw);

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string urlEncode(std::string_view text);

// Escapes & < > " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view text);

// A JSON value written so that it can stand inside an HTML <script>: "<",
// ">", "&" and the two line separators become \u escapes.
std::string scriptLiteral(const nlohmann::json& value);

// JSON text; bytes that are not UTF-8 are replaced, never thrown on.
std::string dump(const nlohmann::json& value);

std::optional<std::string> base64Decode(std::string_view text);

// `bytes` random bytes from OpenSSL's generator as lower-case hex.
std::string randomHex(std::size_t bytes);

bool startsWith(std::string_view text, std::string_view prefix);

}  // namespace wagerin_service::text
