#pragma once
// Text routines shared by the library's URL, header and reply handling.
#include <optional>
#include <string>
#include <string_view>

// Percent-encodes every character but A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex). Absent in, absent out; any non-ASCII character makes it absent.
std::optional<std::string> WagerinURLEncode(const std::optional<std::string>& text);

// Standard base64 (RFC 4648) without line breaks; absent bytes give "".
std::string WagerinBase64(const std::optional<std::string>& bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool WagerinIsValidUTF8(std::string_view bytes);

// Reply bytes as text: the bytes when they are UTF-8, absent otherwise.
std::optional<std::string> WagerinUTF8Text(const std::optional<std::string>& data);
std::optional<std::string> WagerinUTF8Text(std::optional<std::string>&& data);  // takes the bytes over
