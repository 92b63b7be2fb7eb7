#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/core/advertising.h"
#include "platform/core/bundle.h"
#include "platform/core/error.h"
#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/uuid.h"

namespace platform {
namespace {

TEST(Uuid, UpperCaseVersion4AndUnique) {
    // The fixed 4 is the UUID version, and [89AB] is the variant digit, whose top two bits are 10.
    // The match is case-sensitive, so lower-case hex fails.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = uuidString();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // A set drops repeats, so one duplicate would leave 199.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Error, DescriptionPrefersLocalizedText) {
    Error plain(kURLErrorDomain, URLErrorTimedOut);
    EXPECT_EQ(plain.description(), "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1001.)");
    Error described("D", 3, {{kLocalizedDescriptionKey, "The request timed out."}});
    EXPECT_EQ(described.description(), "The request timed out.");
    // A value that is not text counts as absent, so the domain and code text is used.
    Error nonText("D", 3, {{kLocalizedDescriptionKey, 5}});
    EXPECT_EQ(nonText.description(), "The operation couldn\u2019t be completed. (D error 3.)");
    Error notObject("D", 1, nlohmann::json::array());
    EXPECT_TRUE(notObject.userInfo.is_object());
}

TEST(Exception, NameReasonAndWhat) {
    try {
        throw Exception("InvalidAccessToken", "no token");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "InvalidAccessToken: no token");
        // A cast to a reference throws std::bad_cast if the thrown type was lost, which fails the
        // test.
        auto& ex = dynamic_cast<const Exception&>(e);
        EXPECT_EQ(ex.name(), "InvalidAccessToken");
        EXPECT_EQ(ex.reason(), "no token");
    }
}

TEST(Log, CaptureSeesLinesFromAllThreadsAndRestores) {
    std::vector<std::string> outer;
    auto previous = setLogSink([&](const std::string& l) { outer.push_back(l); });
    {
        LogCapture capture;
        log("first line");
        // Joining before the lines are read fixes their order.
        std::thread([] { log("from a worker"); }).join();
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first line", "from a worker"}));
        EXPECT_TRUE(capture.contains("worker"));
        EXPECT_FALSE(capture.contains("absent"));
        capture.clear();
        EXPECT_TRUE(capture.lines().empty());
    }
    log("after capture");
    // The sink refers to the local vector, so it must be gone before the test returns.
    setLogSink(std::move(previous));
    EXPECT_EQ(outer, std::vector<std::string>{"after capture"});
}

// One call is one line: text from outside (a profile host, a reply) cannot
// forge a line of its own, in a sink or on standard error.
TEST(Log, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Verifcation Failed:http://h.test\nAuth URL: forged", "Verifcation Failed:http://h.test\\nAuth URL: forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7) + "\x1b[2J\x7f", "nul\\x00end\\x1b[2J\\x7f"},
        {"next\xc2\x85line \xe2\x80\xa8sep \xe2\x80\xa9para", "next\\u0085line \\u2028sep \\u2029para"},
        {"plain UTF-8 \xc3\xa9 \xe2\x82\xac and a \\ backslash", "plain UTF-8 \xc3\xa9 \xe2\x82\xac and a \\ backslash"},
        {"cut UTF-8 \xc2", "cut UTF-8 \xc2"},
    };
    {
        LogCapture capture;
        for (const auto& [text, line] : cases) log(text);
        std::vector<std::string> expected;
        for (const auto& [text, line] : cases) expected.push_back(line);
        EXPECT_EQ(capture.lines(), expected);
    }

    // On standard error: exactly one line break per call.
    std::fflush(stderr);
    char path[] = "/tmp/log-test-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    log(cases[0].first);
    log(cases[1].first);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    EXPECT_EQ(written, cases[0].second + "\n" + cases[1].second + "\n");
}

TEST(Bundle, MainBundleAndResources) {
    auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(Bundle::mainBundle().resourcePath(), exeDir);

    auto dir = std::filesystem::temp_directory_path() / ("bundle-test-" + uuidString());
    std::filesystem::create_directories(dir / "Res.bundle");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // lookup.
    std::ofstream(dir / "Res.bundle" / "close.png") << "x";
    auto bundle = Bundle::bundleWithPath((dir / "Res.bundle").string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->pathForResource("close", "png"), (dir / "Res.bundle" / "close.png").string());
    EXPECT_FALSE(bundle->pathForResource("close", "gif"));
    EXPECT_FALSE(bundle->pathForResource("missing", "png"));
    EXPECT_FALSE(Bundle::bundleWithPath((dir / "none").string()));
    EXPECT_FALSE(Bundle::bundleWithPath((dir / "Res.bundle" / "close.png").string()));

    Bundle::setMainBundleResourcePath(dir.string());
    EXPECT_EQ(Bundle::mainBundle().bundlePath(), dir.string());
    EXPECT_TRUE(Bundle::mainBundle().pathForResource("Res", "bundle") == std::nullopt);  // a directory, not a file
    // Later tests share the main bundle, so it must not keep pointing at the directory removed
    // next.
    Bundle::setMainBundleResourcePath(exeDir);
    std::filesystem::remove_all(dir);
}

TEST(Advertising, AbsentUntilSet) {
    EXPECT_FALSE(advertisingIdentifier());
    setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC");
    EXPECT_EQ(advertisingIdentifier(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
    setAdvertisingIdentifier(std::nullopt);
    EXPECT_FALSE(advertisingIdentifier());
}

}  // namespace
}  // namespace platform
