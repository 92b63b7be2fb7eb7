#pragma once
// What the client lets into the URLs it builds: ids become path segments
// and the access token goes into the query, both inserted unchanged, so
// anything that would change what the URL says is refused instead.
#include <optional>
#include <string>

namespace wagerin_internal {

// True when the id can stand unchanged as one segment of a URL path: only
// RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~"),
// sub-delims ("!", "$", "&", "'", "(", ")", "*", "+", ",", ";", "=") and
// ":" or "@", and neither "." nor "..". An absent id is left as it is.
bool fitsInPath(const std::optional<std::string>& id);

// True when the token is an RFC 6750 b64token: at least one letter, digit,
// "-", ".", "_", "~", "+" or "/", then only "="s.
bool isB64Token(const std::optional<std::string>& token);

// The id of a credit bet's path, "<game>/<credit game>": its slash is the
// path's own, so each part is checked with fitsInPath first.
std::string creditGameID(const std::optional<std::string>& gameID, const std::optional<std::string>& creditGameID);

}  // namespace wagerin_internal
