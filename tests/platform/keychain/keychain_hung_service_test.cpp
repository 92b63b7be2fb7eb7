// A Secret Service that owns its bus name but never answers: every keychain
// call ends with a time-out error within its bound.
#include <chrono>
#include <functional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/store/keychain.h"
#include "private_bus.h"

namespace kc = platform::keychain;

namespace {

// Drops every method call that reaches the fake, so no caller hears back.
GDBusMessage* swallowMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

// A connection on a private bus that owns "org.freedesktop.secrets" and
// swallows what it is sent.
class HungSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty());
        GError* error = nullptr;
        fake_ = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(fake_, nullptr) << error->message;
        g_dbus_connection_add_filter(fake_, swallowMethodCalls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            fake_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ASSERT_EQ(result, 1u);  // primary owner
    }
    void TearDown() override {
        if (fake_) {
            g_dbus_connection_close_sync(fake_, nullptr, nullptr);
            g_object_unref(fake_);
        }
    }

    PrivateBus bus_;
    GDBusConnection* fake_ = nullptr;
};

TEST_F(HungSecretService, EveryCallTimesOutWithinItsBound) {
    kc::setTimeout(std::chrono::seconds(1));
    struct Call {
        const char* name;
        std::function<std::optional<platform::Error>()> run;
    } calls[] = {
        {"get", [] { return kc::getPassword("account", "service").error; }},
        {"store", [] { return kc::storePassword("account", "secret-value", "service", true); }},
        {"delete", [] { return kc::deletePassword("account", "service"); }},
    };
    for (const auto& call : calls) {
        auto started = std::chrono::steady_clock::now();
        auto error = call.run();
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(error.has_value()) << call.name;
        EXPECT_EQ(error->domain, kc::kKeychainErrorDomain) << call.name;
        EXPECT_EQ(error->code, kc::KeychainErrorTimedOut) << call.name;
        EXPECT_EQ(error->description().find("secret-value"), std::string::npos);
        // Well short of the 25 s that D-Bus itself would wait.
        EXPECT_LT(elapsed, std::chrono::seconds(5)) << call.name;
    }
}

}  // namespace
