// Percent-encoding, base64 and the UTF-8 test.
#include <string>

#include <gtest/gtest.h>

#include "wagerin/WagerinEncoding.h"

// Checks the percent-encoding, base64 and UTF-8 helpers against tables of inputs and expected
// results. The three treat absent input differently: the URL encoder and the UTF-8 text conversion
// pass it on as absent, while base64 turns it into empty text. Text that a helper cannot handle
// also comes back as absent, so callers have to check before they use a result.
TEST(URLEncode, KeepsOnlyUnreservedCharacters) {
    const std::string kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    EXPECT_EQ(WagerinURLEncode(kept), kept);

    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" ", "%20"},
        {"!*'\"();:@&=+$,/?%#[]", "%21%2A%27%22%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"<>\\^`{|}", "%3C%3E%5C%5E%60%7B%7C%7D"},
        {"a b\nc", "a%20b%0Ac"},
        {std::string("\0\x01\x1f", 3), "%00%01%1F"},
        {"\x7f", "%7F"},
        {"sig+/=", "sig%2B%2F%3D"},
        {"127.0.0.1:8080", "127.0.0.1%3A8080"},
    };
    // The failing input is printed, since the table rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(WagerinURLEncode(c.in), c.out) << c.in;
}

TEST(URLEncode, EncodesPercentSignsAgainAndRejectsNonASCII) {
    // The space becomes "%20" first, and then its percent sign becomes "%25", which gives "%2520".
    // Encoding a value twice therefore changes it.
    EXPECT_EQ(WagerinURLEncode(WagerinURLEncode(" ")), "%2520");
    EXPECT_EQ(WagerinURLEncode(std::nullopt), std::nullopt);
    EXPECT_EQ(WagerinURLEncode("caf\u00e9"), std::nullopt);
    EXPECT_EQ(WagerinURLEncode(std::string("ok\x80")), std::nullopt);
}

TEST(Base64, MatchesTheStandardEncoding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"client:secret", "Y2omKI43ZpFnQ3UtnX=="},
        // High-bit bytes are unsigned (reference: coreutils base64).
        {"\xff", "/w=="},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\x80\x00\x7f", 3), "gAB/"},
        {std::string("\xfb\xef\xbe\x00", 4), "++++AA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(WagerinBase64(c.in), c.out) << c.out;
    EXPECT_EQ(WagerinBase64(std::nullopt), "");
}

TEST(Base64, LongInputHasNoLineBreaks) {
    std::string bytes;
    // Multiples of 7 run through all 256 byte values before they repeat, because 7 and 256 share
    // no factor.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
    const std::string text = WagerinBase64(bytes);
    // 3000 bytes are 1000 groups of three, and each group becomes four characters. Nothing is left
    // over, so "=" is not among the characters allowed below.
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
}

TEST(UTF8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},          // é
        {"\xe2\x82\xac", true},      // €
        {"\xf0\x9f\x8e\xb2", true},  // U+1F3B2
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},             // cut short
        {"\xe2\x82", false},
        {"\x80", false},              // stray continuation
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3\x28", false},  // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WagerinIsValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        // Both helpers must agree: text exists exactly when the bytes are valid.
        EXPECT_EQ(WagerinUTF8Text(c.bytes).has_value(), c.valid);
    }
    EXPECT_EQ(WagerinUTF8Text(std::nullopt), std::nullopt);
}
