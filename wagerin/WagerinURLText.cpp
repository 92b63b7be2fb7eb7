#include "wagerin/WagerinURLText.h"

#include <cstring>

namespace wagerin_internal {

namespace {

bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Checked with c != '\0' first: strchr finds the terminator in any set.
bool isPathSegmentCharacter(char c) { return isAlphanumeric(c) || (c != '\0' && std::strchr("-._~!$&'()*+,;=:@", c)); }

bool isTokenCharacter(char c) { return isAlphanumeric(c) || (c != '\0' && std::strchr("-._~+/", c)); }

}  // namespace

bool fitsInPath(const std::optional<std::string>& id) {
    if (!id) return true;
    if (*id == "." || *id == "..") return false;
    for (char c : *id) {
        if (!isPathSegmentCharacter(c)) return false;
    }
    return true;
}

bool isB64Token(const std::optional<std::string>& token) {
    if (!token) return false;
    std::size_t end = token->find_last_not_of('=');
    if (end == std::string::npos) return false;  // empty, or "="s only
    for (std::size_t i = 0; i <= end; ++i) {
        if (!isTokenCharacter((*token)[i])) return false;
    }
    return true;
}

std::string creditGameID(const std::optional<std::string>& gameID, const std::optional<std::string>& creditGameID) {
    return gameID.value_or("") + "/" + creditGameID.value_or("");
}

}  // namespace wagerin_internal
