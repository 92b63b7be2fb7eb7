// No code of the system turns certificate checks off, in any spelling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the regular files below five source directories as raw text, so a match inside a comment
// or a string counts too. "CURLOPT_SSL_VERIFYPEER , false" is found by the first pattern, since
// \s* takes any spacing.
TEST(SourceTree, NothingTurnsPeerVerificationOff) {
    // The plain spellings, and the same with any spacing or a false value.
    const std::pair<const char*, std::regex> forbidden[] = {
        {"CURLOPT_SSL_VERIFYPEER, 0", std::regex(R"(CURLOPT_SSL_VERIFYPEER\s*,\s*(0|false)\b)")},
        {"CURLOPT_SSL_VERIFYHOST, 0", std::regex(R"(CURLOPT_SSL_VERIFYHOST\s*,\s*(0|false)\b)")},
        {"VERIFYPEER, 0L", std::regex(R"(VERIFYPEER\s*,\s*0L)")},
        {"WEBKIT_TLS_ERRORS_POLICY_IGNORE", std::regex("WEBKIT_TLS_ERRORS_POLICY_IGNORE")},
    };
    std::vector<std::string> found;
    int filesRead = 0;
    bool sawLoader = false;
    for (const char* dir : {"platform", "wagerin", "extension", "runtime", "host"}) {
        const fs::path root = fs::path(PROJECT_SOURCE_DIR) / dir;
        // Stops the test with the path in the message, before the iterator would throw on a
        // missing directory.
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            ++filesRead;
            // A known file must turn up, or a walk through the wrong tree would find no matches
            // and pass.
            sawLoader |= entry.path().filename() == "url_loader.h";
            const std::string content = text.str();
            // regex_search stops at its first match, so a file adds at most one entry for each
            // pattern.
            for (const auto& [name, pattern] : forbidden)
                if (std::regex_search(content, pattern)) found.push_back(entry.path().string() + ": " + name);
        }
    }
    EXPECT_TRUE(sawLoader) << "the tree read is not the system's";
    EXPECT_GT(filesRead, 20);
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
}

}  // namespace
