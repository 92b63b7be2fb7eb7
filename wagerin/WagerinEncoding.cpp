#include "wagerin/WagerinEncoding.h"

#include <array>
#include <cstdint>

namespace {

// The 66 characters that stay as they are: the unreserved set of RFC 3986.
constexpr std::array<bool, 128> kUnreserved = [] {
    // Holds 128 entries, so an index must be below 0x80; the encoder rejects other bytes before it
    // looks here.
    std::array<bool, 128> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    table['-'] = table['.'] = table['_'] = table['~'] = true;
    return table;
}();

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';

}  // namespace

std::optional<std::string> WagerinURLEncode(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Size the result first, so it is written in one buffer of its final size.
    std::size_t length = 0;
    for (unsigned char c : *text) {
        if (c >= 0x80) return std::nullopt;  // not ASCII: no partial result
        // An escaped byte takes three places: "a b" needs 1 + 3 + 1 = 5 and becomes "a%20b".
        length += kUnreserved[c] ? 1 : 3;
    }
    std::string out(length, '\0');
    std::size_t at = 0;
    for (unsigned char c : *text) {
        if (kUnreserved[c]) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '%';
            out[at++] = kHexDigits[c >> 4];
            out[at++] = kHexDigits[c & 0x0F];
        }
    }
    return out;
}

std::string WagerinBase64(const std::optional<std::string>& bytes) {
    if (!bytes) return {};
    const std::string& in = *bytes;
    const std::size_t n = in.size();
    // Every started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2
    // groups, so 8 characters; no bytes make none.
    std::string out((n + 2) / 3 * 4, '\0');
    auto byteAt = [&](std::size_t i) -> std::uint32_t {
        // Reads past the end give zero bits, so a short last group needs no branch of its own.
        return i < n ? static_cast<unsigned char>(in[i]) : 0u;
    };
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t value = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        char* group = &out[i / 3 * 4];
        group[0] = kBase64Alphabet[(value >> 18) & 0x3F];
        group[1] = kBase64Alphabet[(value >> 12) & 0x3F];
        // One input byte leaves two pads and two bytes leave one: "M" gives "TQ==".
        group[2] = i + 1 < n ? kBase64Alphabet[(value >> 6) & 0x3F] : kBase64Pad;
        group[3] = i + 2 < n ? kBase64Alphabet[value & 0x3F] : kBase64Pad;
    }
    return out;
}

bool WagerinIsValidUTF8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the rejection
        // below.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Must precede the reads of p[1] and beyond: E2 82 at the end has 2 bytes left but needs
        // 3, so it is refused.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += extra + 1;
    }
    return true;
}

std::optional<std::string> WagerinUTF8Text(const std::optional<std::string>& data) {
    if (!data || !WagerinIsValidUTF8(*data)) return std::nullopt;
    return data;
}

std::optional<std::string> WagerinUTF8Text(std::optional<std::string>&& data) {
    if (!data || !WagerinIsValidUTF8(*data)) return std::nullopt;
    return std::move(data);
}
