// "storeAccessToken", "getStoredAccessToken" and "logout" against a private
// Secret Service; and, without a session bus, their logged failures.
#include <gio/gio.h>

#include "extension_fixture.h"
#include "platform/store/keychain.h"

namespace extension_test {
namespace {

// Checks how the access token is stored, read and deleted, with the account and service names
// below marking the one keychain item involved. The calls go through a script, while the tests
// also reach the keychain directly to clean up and to compare. Storage failures raise no event, so
// the log is where they show.
const std::string kAccount = "com.wagerin.AccessToken";
const std::string kService = "com.wagerin.SDK";

// The labels of the Secret Service items with this account and service,
// read over D-Bus as any other client of the service would.
std::vector<std::string> itemLabels(const std::string& account, const std::string& service) {
    std::vector<std::string> labels;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << (error ? error->message : "no session bus");
        if (error) g_error_free(error);
        return labels;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!found) {
        ADD_FAILURE() << (error ? error->message : "SearchItems failed");
        if (error) g_error_free(error);
        g_object_unref(bus);
        return labels;
    }
    GVariantIter *unlocked = nullptr, *locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    for (GVariantIter* items : {unlocked, locked}) {
        const gchar* path = nullptr;
        while (g_variant_iter_next(items, "&o", &path)) {
            GVariant* label = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!label) continue;
            GVariant* value = nullptr;
            g_variant_get(label, "(v)", &value);
            labels.emplace_back(g_variant_get_string(value, nullptr));
            g_variant_unref(value);
            g_variant_unref(label);
        }
        g_variant_iter_free(items);
    }
    g_variant_unref(found);
    g_object_unref(bus);
    return labels;
}

class TokenStorageTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        // Starts each test without an item. An item that is already absent must count as success
        // here, while an unreachable keychain stops the test.
        ASSERT_FALSE(platform::keychain::deletePassword(kAccount, kService).has_value());
    }
    void TearDown() override {
        // The result is ignored, since the test itself may have deleted the item.
        platform::keychain::deletePassword(kAccount, kService);
        ExtensionTest::TearDown();
    }
    // Matches at the start of a line only: "Error storing accessToken: " counts, a line with the
    // word further in does not.
    bool loggedError() const {
        for (const auto& line : log_.lines())
            if (line.rfind("Error ", 0) == 0) return true;
        return false;
    }
    Script script_;
};

TEST_F(TokenStorageTest, NoItemReadsAsNullWithoutAnErrorLine) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script_.call("getStoredAccessToken")));
    EXPECT_TRUE(log_.contains("Retrieving access token"));
    EXPECT_TRUE(log_.contains("Retrieved access token"));
    EXPECT_FALSE(loggedError());
}

TEST_F(TokenStorageTest, StoredTokensComeBackWholeAndTheLastOneWins) {
    const std::string nonASCII = "jeton-\u00e9t\u00e9-\u2603-\U0001F3B2";
    extraSecrets_.push_back(nonASCII);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script_.call("storeAccessToken", {kToken})));
    EXPECT_EQ(text(script_.call("getStoredAccessToken")), kToken);
    script_.call("storeAccessToken", {nonASCII});
    EXPECT_EQ(text(script_.call("getStoredAccessToken")), nonASCII);
    // One item, holding the token's UTF-8 bytes.
    EXPECT_EQ(platform::keychain::getPassword(kAccount, kService).password, nonASCII);
    EXPECT_EQ(itemLabels(kAccount, kService), std::vector<std::string>{"com.wagerin.SDK"});
    EXPECT_TRUE(log_.contains("Storing access token"));
    EXPECT_FALSE(loggedError());
    EXPECT_TRUE(script_.quiet(0ms));
}

TEST_F(TokenStorageTest, StoreWithoutATokenLogsAndKeepsTheItem) {
    script_.call("storeAccessToken", {kToken});
    // No argument and a Number are both treated as a missing token, and neither may overwrite the
    // stored one.
    for (const auto& args : {std::vector<rt::Value>{}, std::vector<rt::Value>{5.0}}) {
        // Without this the error line from the first pass would satisfy the check in the second.
        log_.clear();
        script_.call("storeAccessToken", args);
        EXPECT_TRUE(log_.contains("Error storing accessToken: "));
        EXPECT_EQ(text(script_.call("getStoredAccessToken")), kToken);
    }
}

TEST_F(TokenStorageTest, LogoutDeletesTheItemWithOrWithoutAClient) {
    script_.call("storeAccessToken", {kToken});
    script_.call("logout");  // before any "authorize"
    EXPECT_TRUE(log_.contains("Removing access token"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script_.call("getStoredAccessToken")));
    script_.call("logout");  // nothing left to delete: no error
    EXPECT_FALSE(loggedError());

    authorizeWithToken(script_);
    script_.call("storeAccessToken", {kToken});
    auto client = wagerin_extension::wagerin;
    script_.call("logout");
    EXPECT_EQ(wagerin_extension::wagerin, client);  // the same client, now without a token
    EXPECT_FALSE(client->accessToken().has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script_.call("getStoredAccessToken")));
    // The client still exists, so the bet is not silently ignored as before authorize but ends in
    // a failure event.
    script_.call("bet", {"g1", "{}"});
    auto [code, level] = script_.next();
    EXPECT_EQ(code, "com.wagerin.bet.errored");
    EXPECT_EQ(level["code"], WagerinErrorNotAuthorized);
}

// Run without a session bus: every failure is logged by its description and
// nothing is reported to the script.
TEST_F(ExtensionTest, KeychainFailuresAreOnlyLogged) {
    // Uses the plain fixture, because the SetUp of TokenStorageTest needs a working keychain.
    if (std::getenv("WAGERIN_TEST_NO_KEYCHAIN") == nullptr) GTEST_SKIP() << "needs a process without a session bus";
    Script script;
    script.call("storeAccessToken", {kToken});
    EXPECT_TRUE(log_.contains("Error storing accessToken: "));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call("getStoredAccessToken")));
    EXPECT_TRUE(log_.contains("Error retrieving accessToken: "));
    // A failed read and a missing item both return null; only a read that did not fail logs this
    // line.
    EXPECT_FALSE(log_.contains("Retrieved access token"));
    script.call("logout");
    EXPECT_TRUE(log_.contains("Error removing accessToken: "));
    EXPECT_TRUE(script.quiet());
}

}  // namespace
}  // namespace extension_test
