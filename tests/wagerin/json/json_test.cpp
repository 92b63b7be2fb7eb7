// JSON text conversion: round trips, compact output and the failure rules.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "wagerin/WagerinJSON.h"

using nlohmann::json;

namespace {

// Starts the reason of an exception raised while reading, and the parser's description follows it.
// The exception raised while writing has the same words but no colon or description.
constexpr const char* kReaderReasonPrefix = "The JSON returned from the server was improperly formated: ";

}  // namespace

TEST(JSONData, WritesCompactTextThatReadsBackEqual) {
    EXPECT_EQ(JSONData(json::object()), "{}");
    EXPECT_EQ(JSONData(json{{"a", "b"}}), R"({"a":"b"})");

    // Holds one value of each JSON kind, nested containers and the largest unsigned 64-bit
    // integer, which a conversion through a signed or floating type would change.
    const json value = {{"text", "caf\u00e9 \"quoted\"\n"},
                        {"int", -42},
                        {"big", 18446744073709551615ull},
                        {"real", 1.5},
                        {"flag", true},
                        {"none", nullptr},
                        {"list", {1, "two", json::object(), json::array()}}};
    const auto text = JSONData(value);
    ASSERT_TRUE(text);
    // The line feed in "text" must come out as an escape, so a raw one could only be layout. No
    // value contains a colon followed by a space, which makes the next check equally strict.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    EXPECT_EQ(text->find(": "), std::string::npos);
    EXPECT_EQ(objectFromJSONString(*text), value);
}

TEST(JSONData, TextThatIsNotUTF8CannotBeWritten) {
    platform::LogCapture log;
    // Bad bytes in a value and in a key are treated alike: the result is absent, with no exception
    // and no log line.
    EXPECT_EQ(JSONData(json{{"k", std::string("bad \xff byte")}}), std::nullopt);
    EXPECT_EQ(JSONData(json{{std::string("\xc3"), "bad key"}}), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

// The JSON library itself writes NaN and infinity as null, so JSONData has to catch such numbers
// before they reach the text. The bad number sits inside an array in nested objects, so checking
// only the top level would miss it.
TEST(JSONData, NonFiniteNumbersRaiseInsteadOfBecomingNull) {
    for (double number : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        try {
            JSONData(json{{"deep", {{"x", json::array({1, number})}}}});
            ADD_FAILURE() << "no exception for " << number;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "JSON is not formated correctly");
            EXPECT_EQ(e.reason(), "The JSON returned from the server was improperly formated");
        }
    }
    EXPECT_EQ(JSONData(json{{"n", nullptr}}), R"({"n":null})");  // a real null is fine
}

TEST(ObjectFromJSONString, DecodesObjectsAndArraysIntoEditableValues) {
    auto object = objectFromJSONString("{}");
    ASSERT_TRUE(object);
    ASSERT_TRUE(object->is_object());
    (*object)["added"] = 1;
    EXPECT_EQ(object->size(), 1u);

    // Blanks around the document are accepted, and a null member is kept as a key with a null
    // value rather than dropped.
    auto array = objectFromJSONString(" [1, {\"a\": null}] ");
    ASSERT_TRUE(array && array->is_array());
    EXPECT_TRUE((*array)[1].contains("a"));
    EXPECT_TRUE((*array)[1]["a"].is_null());
}

TEST(ObjectFromJSONString, AbsentOrNonUTF8TextGivesAbsentQuietly) {
    platform::LogCapture log;
    // Absent and wrongly encoded text are turned away before parsing, so they neither log nor
    // raise, unlike the malformed JSON in the next test.
    EXPECT_EQ(objectFromJSONString(std::nullopt), std::nullopt);
    EXPECT_EQ(objectFromJSONString(std::string("{\"a\":\"\xed\xa0\x80\"}")), std::nullopt);  // surrogate
    EXPECT_EQ(objectFromJSONString(std::string("\xc0\xaf")), std::nullopt);                 // overlong
    EXPECT_TRUE(log.lines().empty());
}

TEST(ObjectFromJSONString, TextThatIsNotJSONLogsThenRaises) {
    // Every bracket is closed, so the only thing wrong with this text is being one level over the
    // limit.
    const std::string deep = std::string(kWagerinJSONMaxDepth + 1, '[') + std::string(kWagerinJSONMaxDepth + 1, ']');
    const std::string cases[] = {
        "",                  // empty
        "   ",               // blanks only
        "42",                // bare number
        "\"text\"",          // bare string
        "null",              // bare null
        "{\"a\":1",          // truncated
        "{\"a\":1} x",       // trailing garbage
        "{'a':1}",           // not JSON quoting
        "[1,]",              // trailing comma
        "<html></html>",     // a web page
        deep,                // too deep
    };
    for (const auto& text : cases) {
        // Shortened so that the deeply nested case does not flood the failure message.
        SCOPED_TRACE(text.substr(0, 40));
        // A new capture for each case, so the comparison below proves that exactly one line was
        // logged.
        platform::LogCapture log;
        try {
            objectFromJSONString(text);
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "JSON is not formated correctly");
            ASSERT_EQ(e.reason().rfind(kReaderReasonPrefix, 0), 0u) << e.reason();
            const std::string description = e.reason().substr(std::string(kReaderReasonPrefix).size());
            EXPECT_FALSE(description.empty());
            // The description is cut out of the exception's reason, which ties the logged text to
            // the raised one without fixing the parser's wording.
            EXPECT_EQ(log.lines(), std::vector<std::string>{"JSONERROR: " + description});
        }
    }
}

TEST(ObjectFromJSONString, TheErrorTextGivesThePlaceAndKindButNoneOfTheInput) {
    const std::string cases[] = {
        R"({"error": "no route for /1.0/account/wallet?access_token=SECRET-1)",  // cut short in a string
        R"({"access_token": SECRET-1})",                                        // a bare word
        "{\"access_token\": \"SECRET-1\x01\"}",                              // a control character
        R"({"access_token": "SECRET-1"} trailing)",                             // text after the value
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        platform::LogCapture log;
        try {
            objectFromJSONString(text);
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.reason().find("SECRET"), std::string::npos) << e.reason();
            EXPECT_NE(e.reason().find("column"), std::string::npos) << e.reason();
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("JSONERROR: parse error at line 1, column ", 0), 0u) << lines[0];
            EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
        }
    }
}

TEST(ObjectFromJSONString, AcceptsNestingUpToTheLimit) {
    // The real nesting is exactly at the limit, and the innermost array holds a string with three
    // more opening brackets. Counting those would push the text over the limit.
    const std::string text =
        std::string(kWagerinJSONMaxDepth, '[') + "\"[[{\"" + std::string(kWagerinJSONMaxDepth, ']');
    EXPECT_TRUE(objectFromJSONString(text));  // brackets inside strings do not count
}
