#pragma once
#include <optional>
#include <string>

// Percent-encodes every character but A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex). Absent in, absent out; any non-ASCII character makes it absent.
std::optional<std::string> WagerinURLEncode(const std::optional<std::string>& text);
// Standard base64 (RFC 4648) without line breaks.
std::string WagerinBase64(const std::optional<std::string>& bytes);
