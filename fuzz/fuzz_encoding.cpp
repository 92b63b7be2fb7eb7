// Percent-encoding and base64 of arbitrary bytes: the encoder's output is
// checked against a decoder written here, so a lost, added or wrong byte
// shows as a mismatch rather than only as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "wagerin/WagerinEncoding.h"

namespace {

// Feeds each input to the percent-encoder and the base64 encoder, then decodes the output
// independently and compares it with the original bytes. The helpers here map single characters to
// values, with -1 for those outside the alphabet, and the check functions abort through FUZZ_CHECK
// on the first mismatch. Decoding is deliberately strict, so output that a lenient decoder would
// accept still fails.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoder writes
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Pins both directions: a single byte of 0x80 or above must make the whole result absent, and pure
// ASCII, including empty text, must encode.
void checkURLEncode(const std::string& input) {
    const std::optional<std::string> encoded = WagerinURLEncode(input);
    bool ascii = true;
    for (unsigned char c : input) ascii = ascii && c < 0x80;
    if (!ascii) {
        FUZZ_CHECK(!encoded, "non-ASCII text was encoded");
        return;
    }
    FUZZ_CHECK(encoded.has_value(), "ASCII text was not encoded");
    std::string decoded;
    for (std::size_t i = 0; i < encoded->size(); ++i) {
        const unsigned char c = static_cast<unsigned char>((*encoded)[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded->size(), "truncated escape");
            const int high = hexValue((*encoded)[i + 1]), low = hexValue((*encoded)[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0, "escape is not upper-case hex");
            const char byte = static_cast<char>(high * 16 + low);
            FUZZ_CHECK(!unreserved(static_cast<unsigned char>(byte)), "an unreserved character was escaped");
            decoded += byte;
            // Skips the two digits; the loop's own increment passes the '%'. For "a%20b", the
            // escape at index 1 gives 2 * 16 + 0 = 32, a space, and reading resumes at 'b'.
            i += 2;
        } else {
            FUZZ_CHECK(unreserved(c), "a reserved character was left as it is");
            decoded += static_cast<char>(c);
        }
    }
    FUZZ_CHECK(decoded == input, "percent-decoding does not give the input back");
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict RFC 4648 decoding: padded to a multiple of four, no other
// characters, zero bits after the last byte.
std::optional<std::string> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the third or fourth place of the final group. Elsewhere '='
            // falls through to base64Value, which rejects it.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits. "TQ==" gives 19 and 16, so bits is 0x4D0000 and the one
        // byte kept is 0x4D, 'M'.
        const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((bits >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(bits & 0xff);
        if (pad == 1 && (bits & 0xff) != 0) return std::nullopt;
        // Unused bits must be zero, so each byte string has one accepted spelling: "TR==" gives
        // 0x4D1000 and is refused, though its first byte is also 'M'.
        if (pad == 2 && (bits & 0xffff) != 0) return std::nullopt;
    }
    return out;
}

void checkBase64(const std::string& input) {
    const std::string encoded = WagerinBase64(input);
    // Rounds up to whole groups of three: 0 bytes give 0 characters, 1 gives 4, and 4 give 8.
    FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4, "base64 text has the wrong length");
    const auto decoded = base64Decode(encoded);
    FUZZ_CHECK(decoded.has_value(), "base64 text is not strict RFC 4648");
    FUZZ_CHECK(*decoded == input, "base64 round trip lost bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkURLEncode(input);
    checkBase64(input);
    // Covers the absent optional, which is distinct from the empty string that a zero-size input
    // already tests.
    FUZZ_CHECK(WagerinBase64(std::nullopt).empty(), "absent bytes give text");
    return 0;
}
