// The keychain password store over libsecret.
//
// Every operation runs libsecret's asynchronous API on a private main
// context that is pushed as the calling thread's default for the duration of
// the call, so a caller on the main thread never re-enters the app's main
// loop. A timeout source on that context cancels the operation when the
// Secret Service does not answer in time.
#include "platform/store/keychain.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

namespace platform::keychain {
namespace {

const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {
        "com.wagerin.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::atomic<long long> gTimeoutMs{5000};

Error keychainError(KeychainErrorCode code, const std::string& description) {
    return Error(kKeychainErrorDomain, code, {{kLocalizedDescriptionKey, description}});
}

// An error of libsecret or GDBus, under its own domain. The messages name
// the failing D-Bus call, never a secret.
Error errorFromGError(const GError* error, const char* what) {
    std::string message = error->message ? error->message : "unknown error";
    return Error(g_quark_to_string(error->domain), error->code,
                 {{kLocalizedDescriptionKey, std::string(what) + ": " + message}});
}

// The session bus is reachable by address, or by the per-user socket that
// GLib also finds on its own. Without either, GLib would try to launch a bus
// through X11, which is not wanted from a password store.
std::optional<Error> checkSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        if (!g_dbus_is_supported_address(address, nullptr)) {
            return keychainError(KeychainErrorNotAvailable,
                                 "The session bus address is not valid, so the keychain is not available.");
        }
        return std::nullopt;
    }
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR"); runtimeDir && *runtimeDir) {
        std::string socket = std::string(runtimeDir) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
    }
    return keychainError(KeychainErrorNotAvailable, "There is no session bus, so the keychain is not available.");
}

// What an asynchronous step leaves behind. Held by shared pointer so that a
// step abandoned after its bound may still complete safely.
struct Pending {
    bool done = false;
    GAsyncResult* result = nullptr;
    ~Pending() {
        if (result) g_object_unref(result);
    }
};

void onReady(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
    (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*holder)->done = true;
    delete holder;
}

gboolean cancelOnTimeout(gpointer data) {
    g_cancellable_cancel(G_CANCELLABLE(data));
    return G_SOURCE_REMOVE;
}

// One call's private main context, pushed as thread-default while it lives,
// with a cancellable that a timeout source cancels. Calls are serialised:
// the context is the keychain's own and one thread iterates it at a time.
class Session {
public:
    Session() : lock_(mutex()) {
        context_ = sharedContext();
        g_main_context_push_thread_default(context_);
        cancellable_ = g_cancellable_new();
        timer_ = g_timeout_source_new(static_cast<guint>(gTimeoutMs.load()));
        g_source_set_callback(timer_, cancelOnTimeout, g_object_ref(cancellable_), g_object_unref);
        g_source_attach(timer_, context_);
    }
    ~Session() {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        // Let whatever the cancelled or finished calls queued run now.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timedOut() const { return g_cancellable_is_cancelled(cancellable_); }

    // A callback and its data for one asynchronous step.
    std::shared_ptr<Pending> begin(GAsyncReadyCallback* callback, gpointer* data) {
        auto pending = std::make_shared<Pending>();
        *callback = onReady;
        *data = new std::shared_ptr<Pending>(pending);
        return pending;
    }

    // Iterates the private context until the step completes. Once cancelled,
    // GDBus completes at once; the grace period only guards against a step
    // that ignores its cancellable.
    bool wait(const std::shared_ptr<Pending>& pending) {
        gint64 graceEnd = 0;
        while (!pending->done) {
            if (timedOut()) {
                gint64 now = g_get_monotonic_time();
                if (graceEnd == 0) graceEnd = now + 500 * 1000;
                if (now >= graceEnd) return false;
                g_main_context_iteration(context_, FALSE);
                if (!pending->done) g_usleep(1000);
            } else {
                g_main_context_iteration(context_, TRUE);
            }
        }
        return true;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static GMainContext* sharedContext() {
        // Lives as long as the process: the Secret Service proxy that
        // libsecret shares keeps its signal subscriptions on it.
        static GMainContext* context = g_main_context_new();
        return context;
    }

    std::unique_lock<std::mutex> lock_;
    GMainContext* context_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GSource* timer_ = nullptr;
};

Error timedOutError(const char* what) {
    return keychainError(KeychainErrorTimedOut, std::string("The keychain did not answer within ") +
                                                    std::to_string(gTimeoutMs.load()) + " ms (" + what + ").");
}

Error stepError(Session& session, GError* error, const char* what) {
    Error result = (session.timedOut() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                       ? timedOutError(what)
                       : errorFromGError(error, what);
    g_error_free(error);
    return result;
}

struct ServiceResult {
    SecretService* service = nullptr;  // owned
    std::optional<Error> error;
};

ServiceResult openService(Session& session) {
    if (auto error = checkSessionBus()) return {nullptr, std::move(error)};
    GAsyncReadyCallback callback;
    gpointer data;
    auto pending = session.begin(&callback, &data);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, session.cancellable(), callback, data);
    if (!session.wait(pending)) return {nullptr, timedOutError("connecting to the Secret Service")};
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(pending->result, &error);
    if (!service) return {nullptr, stepError(session, error, "Cannot reach the Secret Service")};
    return {service, std::nullopt};
}

GHashTable* attributesFor(const std::string& account, const std::string& service) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
    return attributes;
}

// Holds a GObject reference for a scope.
template <typename T>
struct Ref {
    T* object = nullptr;
    explicit Ref(T* o) : object(o) {}
    ~Ref() {
        if (object) g_object_unref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

struct LookupResult {
    std::optional<std::string> password;
    std::optional<Error> error;
};

LookupResult lookup(Session& session, SecretService* service, const std::string& account,
                    const std::string& serviceName) {
    GHashTable* attributes = attributesFor(account, serviceName);
    GAsyncReadyCallback callback;
    gpointer data;
    auto pending = session.begin(&callback, &data);
    secret_service_lookup(service, passwordSchema(), attributes, session.cancellable(), callback, data);
    g_hash_table_unref(attributes);
    if (!session.wait(pending)) return {std::nullopt, timedOutError("reading the password")};
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(service, pending->result, &error);
    if (error) return {std::nullopt, stepError(session, error, "Cannot read the password")};
    if (!value) return {};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string password(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return {std::move(password), std::nullopt};
}

std::optional<Error> missingAttribute(const std::optional<std::string>& account,
                                      const std::optional<std::string>& service) {
    if (!account) return keychainError(KeychainErrorMissingAttribute, "The keychain item has no account name.");
    if (!service) return keychainError(KeychainErrorMissingAttribute, "The keychain item has no service name.");
    return std::nullopt;
}

}  // namespace

PasswordResult getPassword(const std::optional<std::string>& account, const std::optional<std::string>& service) {
    if (auto error = missingAttribute(account, service)) return {std::nullopt, std::move(error)};
    Session session;
    ServiceResult opened = openService(session);
    if (opened.error) return {std::nullopt, std::move(opened.error)};
    Ref<SecretService> ref(opened.service);
    LookupResult found = lookup(session, opened.service, *account, *service);
    return {std::move(found.password), std::move(found.error)};
}

std::optional<Error> storePassword(const std::optional<std::string>& account,
                                   const std::optional<std::string>& password,
                                   const std::optional<std::string>& service, bool updateExisting) {
    if (auto error = missingAttribute(account, service)) return error;
    if (!password) return keychainError(KeychainErrorMissingAttribute, "There is no password to store.");
    Session session;
    ServiceResult opened = openService(session);
    if (opened.error) return opened.error;
    Ref<SecretService> ref(opened.service);

    if (!updateExisting) {
        LookupResult found = lookup(session, opened.service, *account, *service);
        if (found.error) return found.error;
        if (found.password)
            return keychainError(KeychainErrorDuplicateItem, "The keychain already holds an item for this account.");
    }

    GHashTable* attributes = attributesFor(*account, *service);
    SecretValue* value = secret_value_new(password->data(), static_cast<gssize>(password->size()), "text/plain");
    GAsyncReadyCallback callback;
    gpointer data;
    auto pending = session.begin(&callback, &data);
    // The Secret Service replaces an item whose attributes match.
    secret_service_store(opened.service, passwordSchema(), attributes, SECRET_COLLECTION_DEFAULT, service->c_str(),
                         value, session.cancellable(), callback, data);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!session.wait(pending)) return timedOutError("storing the password");
    GError* error = nullptr;
    if (!secret_service_store_finish(opened.service, pending->result, &error)) {
        if (error) return stepError(session, error, "Cannot store the password");
        return keychainError(KeychainErrorNotAvailable, "The keychain refused to store the password.");
    }
    return std::nullopt;
}

std::optional<Error> deletePassword(const std::optional<std::string>& account,
                                    const std::optional<std::string>& service) {
    if (auto error = missingAttribute(account, service)) return error;
    Session session;
    ServiceResult opened = openService(session);
    if (opened.error) return opened.error;
    Ref<SecretService> ref(opened.service);

    GHashTable* attributes = attributesFor(*account, *service);
    GAsyncReadyCallback callback;
    gpointer data;
    auto pending = session.begin(&callback, &data);
    secret_service_clear(opened.service, passwordSchema(), attributes, session.cancellable(), callback, data);
    g_hash_table_unref(attributes);
    if (!session.wait(pending)) return timedOutError("deleting the password");
    GError* error = nullptr;
    // False without an error: there was nothing to delete.
    if (!secret_service_clear_finish(opened.service, pending->result, &error) && error) {
        return stepError(session, error, "Cannot delete the password");
    }
    return std::nullopt;
}

void setTimeout(std::chrono::milliseconds timeout) {
    gTimeoutMs.store(timeout.count() > 0 ? timeout.count() : 1);
}

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

}  // namespace platform::keychain
