#pragma once
// The advertising identifier: an optional facility. Absent by default; a host
// or a test sets it.
#include <optional>
#include <string>

namespace platform {
std::optional<std::string> advertisingIdentifier();  // the UUID text, or absent
void setAdvertisingIdentifier(std::optional<std::string> identifier);
}  // namespace platform
