// A Secret Service that owns its bus name but never answers: every keychain
// call ends with a time-out error within its bound.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/store/keychain.h"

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

// A private bus daemon, and a connection on it that owns
// "org.freedesktop.secrets" and swallows what it is sent.
class HungSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        gchar* argv[] = {g_strdup("dbus-daemon"), g_strdup("--session"), g_strdup("--nofork"),
                         g_strdup("--print-address=1"), nullptr};
        gint out = -1;
        GError* error = nullptr;
        gboolean spawned = g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                                    nullptr, nullptr, &daemon_, nullptr, &out, nullptr, &error);
        for (gchar* arg : argv) g_free(arg);
        ASSERT_TRUE(spawned) << error->message;

        std::string address;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') address += c;
        ::close(out);
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        fake_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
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
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
            g_spawn_close_pid(daemon_);
        }
    }

    GPid daemon_ = 0;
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
