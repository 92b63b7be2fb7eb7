// The keychain store against a real Secret Service (a private gnome-keyring).
#include "platform/store/keychain.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/main_loop.h"

namespace kc = platform::keychain;

namespace {

const std::string kAccount = "com.wagerin.AccessToken";
const std::string kService = "com.wagerin.SDK";

// Every test starts and ends with the same known items absent, so the tests do not depend on their
// order. A test that stores under a new account or service name must add it to clearAll.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        kc::setTimeout(std::chrono::seconds(10));
        clearAll();
    }
    void TearDown() override { clearAll(); }
    // Deletes two accounts times two services, four items. It relies on deleting a missing item
    // being no error; otherwise the first SetUp would already fail.
    static void clearAll() {
        for (const auto& account : {kAccount, std::string("other-account")})
            for (const auto& service : {kService, std::string("other-service")})
                ASSERT_FALSE(kc::deletePassword(account, service).has_value());
    }
    // Reads one item and returns nullopt when it is absent. An error is recorded as a test
    // failure, so it is not mistaken for absence. The message after << is evaluated only on
    // failure, when the error exists to be dereferenced.
    static std::optional<std::string> stored(const std::string& account = kAccount,
                                             const std::string& service = kService) {
        auto result = kc::getPassword(account, service);
        EXPECT_FALSE(result.error.has_value()) << result.error->description();
        return result.password;
    }
};

TEST_F(KeychainTest, MissingItemIsAbsentWithoutError) {
    auto result = kc::getPassword(kAccount, kService);
    EXPECT_FALSE(result.password.has_value());
    EXPECT_FALSE(result.error.has_value());
}

TEST_F(KeychainTest, StoreUpdateAndDelete) {
    // The call returns an optional error, so false means success. The last argument allows an
    // existing item to be replaced.
    ASSERT_FALSE(kc::storePassword(kAccount, "first", kService, true));
    EXPECT_EQ(stored(), "first");
    ASSERT_FALSE(kc::storePassword(kAccount, "second", kService, true));
    EXPECT_EQ(stored(), "second");

    ASSERT_FALSE(kc::deletePassword(kAccount, kService));
    EXPECT_FALSE(stored().has_value());
    // Deleting what is not there is no error.
    EXPECT_FALSE(kc::deletePassword(kAccount, kService));
}

TEST_F(KeychainTest, ValuesComeBackByteForByte) {
    // The length 12 counts 6 letters, the NUL and 5 letters; without it the string would end at
    // the NUL.
    const std::string values[] = {
        "",                                       // the empty password is a password
        "Jörg 💸 ставка \u00e9t\u00e9",           // multi-byte UTF-8
        std::string("before\0after", 12),         // an inner NUL byte
        std::string(64 * 1024, 'x'),              // a long token
    };
    for (const auto& value : values) {
        ASSERT_FALSE(kc::storePassword(kAccount, value, kService, true));
        auto back = stored();
        // Tells an empty password, which has a value, from a missing item, which has none.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, value) << "length " << value.size();
    }
}

TEST_F(KeychainTest, AccountAndServiceNameSeparateItems) {
    ASSERT_FALSE(kc::storePassword(kAccount, "a", kService, true));
    ASSERT_FALSE(kc::storePassword("other-account", "b", kService, true));
    ASSERT_FALSE(kc::storePassword(kAccount, "c", "other-service", true));
    EXPECT_EQ(stored(), "a");
    EXPECT_EQ(stored("other-account"), "b");
    EXPECT_EQ(stored(kAccount, "other-service"), "c");

    // Shares its service with the first item, so a delete that matched on the service alone would
    // remove both.
    ASSERT_FALSE(kc::deletePassword("other-account", kService));
    EXPECT_EQ(stored(), "a");
    EXPECT_EQ(stored(kAccount, "other-service"), "c");
}

TEST_F(KeychainTest, AbsentAttributesAreErrorsAndChangeNothing) {
    ASSERT_FALSE(kc::storePassword(kAccount, "kept-secret", kService, true));
    // Each row leaves out exactly one attribute.
    struct Case {
        std::optional<std::string> account, password, service;
    } cases[] = {
        {std::nullopt, "new", kService},
        {kAccount, std::nullopt, kService},
        {kAccount, "new", std::nullopt},
    };
    for (const auto& c : cases) {
        auto error = kc::storePassword(c.account, c.password, c.service, true);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain, kc::kKeychainErrorDomain);
        EXPECT_EQ(error->code, kc::KeychainErrorMissingAttribute);
        // Looks in userInfo directly, because description() falls back to a generic sentence and
        // would be non-empty even without a text of its own.
        EXPECT_FALSE(error->userInfo.value(platform::kLocalizedDescriptionKey, "").empty());
        // The password handed in must not turn up in the error text.
        EXPECT_EQ(error->description().find("new"), std::string::npos);
    }
    EXPECT_TRUE(kc::getPassword(std::nullopt, kService).error.has_value());
    EXPECT_TRUE(kc::deletePassword(kAccount, std::nullopt).has_value());
    // The refused calls above named the same account or service, so this shows that none of them
    // touched the item.
    EXPECT_EQ(stored(), "kept-secret");
}

TEST_F(KeychainTest, StoreWithoutUpdateRefusesToReplace) {
    ASSERT_FALSE(kc::storePassword(kAccount, "first", kService, false));
    auto error = kc::storePassword(kAccount, "second", kService, false);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, kc::KeychainErrorDuplicateItem);
    EXPECT_EQ(stored(), "first");
}

// A call made from a job on the main loop completes without running other
// jobs of the app's loop in between, and calls from another thread work.
TEST_F(KeychainTest, DoesNotReenterTheMainLoopAndWorksOffTheMainThread) {
    bool inCall = false, otherJobRanDuringCall = false, done = false;
    platform::postToMain([&] {
        inCall = true;
        // Queued before the keychain calls: if one of them spun the main loop, this job would run
        // while inCall is still true and record it.
        platform::postToMain([&] { otherJobRanDuringCall = inCall; });
        EXPECT_FALSE(kc::storePassword(kAccount, "from-main", kService, true));
        EXPECT_EQ(kc::getPassword(kAccount, kService).password, "from-main");
        inCall = false;
        done = true;
    });
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return done; }, std::chrono::seconds(30)));
    // The first wait may end as soon as done is set, with the inner job still queued. Spinning a
    // little longer lets it run while the locals it refers to still exist.
    platform::runMainLoopFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherJobRanDuringCall);

    std::optional<std::string> fromWorker;
    std::thread worker([&] {
        EXPECT_FALSE(kc::storePassword(kAccount, "from-worker", kService, true));
        fromWorker = kc::getPassword(kAccount, kService).password;
    });
    // The main thread is blocked here and spins no loop, so the worker's calls must complete
    // without its help.
    worker.join();
    EXPECT_EQ(fromWorker, "from-worker");
}

}  // namespace
