/*
 * Turns untrusted request text into plain values and plain values into text for URLs, HTML,
 * scripts and JSON, one pass over the bytes at a time. The functions keep no state between calls.
 * parseQuery splits first and then hands the pieces to urlDecode, and scriptLiteral rewrites what
 * dump produced. Malformed input is either kept as it stands (urlDecode), replaced (dump) or
 * refused with nullopt (base64Decode); a failing random generator throws.
 */
#include "service/text.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace wagerin_service::text {

namespace {

// Gives -1 for a character that is not a hex digit, which urlDecode takes as the sign of a
// malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string urlDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while a
        // trailing "%4" fails and is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The decoded byte is appended directly, past the plus rule below, so "%2B" stays
                // a "+" even when plusIsSpace is set.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view raw) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    // The bound is inclusive so that start may equal the size after a trailing "&"; that gives an
    // empty piece, which is skipped, and start then moves past the end.
    while (start <= raw.size()) {
        std::size_t end = raw.find('&', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view piece = raw.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            // Decoding comes after splitting, so an encoded "%26" or "%3D" stays data. Only the
            // first "=" separates: "a=b=c" gives key "a" and value "b=c".
            std::string key = urlDecode(piece.substr(0, eq), true);
            std::string value = eq == std::string_view::npos ? std::string() : urlDecode(piece.substr(eq + 1), true);
            pairs[std::move(key)] = std::move(value);
        }
        start = end + 1;
    }
    return pairs;
}

std::string urlEncode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned matters: a negative char would make c >> 4 a negative index into digits. The UTF-8
    // bytes C3 A9 become "%C3%A9", and a blank becomes "%20", not "+".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// One pass, so the "&" of an inserted entity is not escaped again. Text that is already escaped
// is: "&amp;" becomes "&amp;amp;".
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string scriptLiteral(const nlohmann::json& value) {
    std::string json = dump(value);
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Unpadded text and text with blanks or line breaks are refused, while empty text decodes to
    // an empty string, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding only at the very end, in the last two places.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                if (pad > 0) return std::nullopt;
                v[k] = sextet(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits, and each "=" drops one output byte. "TQ==" gives 19 and
        // 16, hence the value 5046272, whose top byte is 77, "M".
        unsigned value = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>((value >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((value >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(value & 0xFF));
    }
    return out;
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("the random generator failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// substr shortens its count to the text's length, so a text shorter than the prefix compares
// unequal, and an empty prefix matches everything.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace wagerin_service::text
