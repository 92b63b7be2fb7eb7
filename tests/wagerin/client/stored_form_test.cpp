// The pasteboards as another program sees them: a developer profile written
// in the stored form that the README gives, by a shell script rather than by
// the library, is read by the client; and the user id that the client stores
// is in that same form.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "service_fixture.h"
#include "wagerin/WagerinProfile.h"

extern char** environ;

using namespace wagerin_test;

namespace {

// The README's writer ("Pasteboards on disk"), with the data folder as its
// first argument and the five texts after it.
const char* kProfileWriter = R"(set -e
umask 077
dir=$1
put() {  # put <pasteboard folder> <text>
    mkdir -p "$dir/$1"
    printf 'public.utf8-plain-text\n%s' "$2" > "$dir/$1/item.new" && mv "$dir/$1/item.new" "$dir/$1/item"
}
put 'com.Wagerin.WagerinSDK.sharedData.profile%3AAPIHost'   "$2"
put 'com.Wagerin.WagerinSDK.sharedData.profile%3AAuthHost'  "$3"
put 'com.Wagerin.WagerinSDK.sharedData.profile%3AClientID'  "$4"
put 'com.Wagerin.WagerinSDK.sharedData.profile%3ASignature' "$5"
put 'com.Wagerin.WagerinSDK.sharedData.profile%3AExpiry'    "$6"
)";

int runShell(const char* script, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", script, "sh"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoredFormTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        service().addAccessToken("T1", "user-1");
    }
};

}  // namespace

TEST_F(StoredFormTest, AProfileWrittenByAnotherProgramIsReadByTheClient) {
    const std::string host = "127.0.0.1:" + std::to_string(service().httpPort());
    // Texts with bytes that a file name or a query would have to escape.
    const wagerin_service::ProfileTexts texts{"sig+/=%41 ~x", "2099-01-01T00:00:00Z", host, host, kClientID};
    ASSERT_EQ(runShell(kProfileWriter, {dataDir_.string(), texts.apiHost, texts.authHost, texts.clientID,
                                        texts.signature, texts.expiry}),
              0);
    service().vouchForProfile(texts);

    auto client = makeClient("T1");
    std::atomic<int> completions{0}, failures{0};
    client->betForGame(
        "g1", nlohmann::json{{"amount", 3}}, [&](auto) { ++completions; }, [&](auto, auto, auto) { ++failures; });
    EXPECT_EQ(client->deferredRequestCount(), 1u);  // held while the profile is verified
    ASSERT_TRUE(waitFor([&] { return completions + failures > 0; }));
    EXPECT_EQ(completions, 1);

    // The developer site was asked about exactly these texts, and the bet
    // went to the profile's API host (plain http, no "/1.0").
    const auto verifications = service().requestsTo("/profiles/verification/");
    ASSERT_EQ(verifications.size(), 1u);
    EXPECT_EQ(verifications[0].query, (std::map<std::string, std::string>{{"signature", texts.signature},
                                                                           {"expiry", texts.expiry},
                                                                           {"api_url", texts.apiHost},
                                                                           {"auth_url", texts.authHost},
                                                                           {"client_id", texts.clientID}}));
    const auto bets = service().requestsTo("/games/g1/bet");
    ASSERT_EQ(bets.size(), 1u);
    EXPECT_FALSE(bets[0].tls);
}

TEST_F(StoredFormTest, TheStoredUserIDIsInTheDocumentedForm) {
    auto client = makeClient(std::nullopt);
    client->token(service().issueCode(kClientID, "player 7/\xc3\xa9"));
    const auto item = dataDir_ / "com.Wagerin.WagerinSDK.sharedData" / "item";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(item); }));
    EXPECT_EQ(fileText(item), "com.Wagerin.WagerinSDK.sharedData%3AUserID\nplayer 7/\xc3\xa9");
    EXPECT_EQ(client->stringFromSharedDataWithKey("any"), "player 7/\xc3\xa9");
}
