/*
 * Looks up, stores and clears keyring passwords, each within a time limit. Each of the three
 * functions builds a BoundedCall, starts an asynchronous libsecret call with its cancellable and
 * blocks in `wait` until `on_done` has delivered a result, which the matching _finish function
 * turns into an outcome or a GError. The BoundedCall has to exist before the libsecret call
 * starts, since GLib delivers the completion to the context that is the thread's default at that
 * moment. A timeout cancels the call but still waits for its completion, so the callback does not
 * meet a destroyed object.
 */
#include "auth/secret_service.hpp"

#include <libsecret/secret.h>

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

namespace corvane::auth::secret_service {

namespace {

// Entries carry the service and the user name as attributes; the schema name
// is not matched, so any client that searches by those attributes finds them.
const SecretSchema* schema() {
    // Static because the pointer is handed out to each call. The attribute with a null name ends
    // the list.
    static const SecretSchema s = {"org.corvane.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct ErrorFree {
    // unique_ptr runs its deleter only on a non-null pointer, so a call without an error frees
    // nothing.
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string text_of(const GError* error) {
    // The fallback covers a call that reports failure without setting an error, which `store`
    // passes on as null.
    return error && error->message ? std::string(error->message) : std::string("unknown keyring error");
}

// One asynchronous libsecret call driven on a main context of its own, as
// libsecret's own _sync functions do, with a timer on that context that
// cancels the call. Cancelling reaches every D-Bus step, the bus handshake
// included, so the thread is given back too, not only the caller.
class BoundedCall {
public:
    BoundedCall() : m_context(g_main_context_new()), m_cancel(g_cancellable_new()) {
        // Makes this context the one that receives the call's callbacks, so running it in `wait`
        // is enough and no main loop is needed elsewhere.
        g_main_context_push_thread_default(m_context);
    }
    ~BoundedCall() {
        if (m_result) g_object_unref(m_result);
        // The pop has to happen on the thread that did the push, so a BoundedCall must be created
        // and destroyed on one thread.
        g_main_context_pop_thread_default(m_context);
        g_object_unref(m_cancel);
        g_main_context_unref(m_context);
    }
    // Pending callbacks hold the object's address, and a copy would release the same GLib
    // references twice.
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return m_cancel; }
    static void on_done(GObject*, GAsyncResult* result, gpointer self) {
        // The result is only lent for the duration of the callback; the extra reference keeps it
        // for the _finish function, and the destructor drops it.
        static_cast<BoundedCall*>(self)->m_result = G_ASYNC_RESULT(g_object_ref(result));
    }

    // Runs the context until the call has ended; its result for the _finish function.
    GAsyncResult* wait(std::chrono::milliseconds limit) {
        // GLib takes whole milliseconds as an unsigned int, so the limit must not be negative. The
        // default of 15 s arrives as 15000.
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->m_timed_out = true;
                // Cancelling does not end the loop in `wait` by itself. The loop goes on until
                // libsecret reports the cancelled call through `on_done`.
                g_cancellable_cancel(call->m_cancel);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // Attached to the private context because that is the only one iterated here; on another
        // context the timer would not fire and a silent keyring would block for good.
        g_source_attach(timer, m_context);
        while (!m_result) g_main_context_iteration(m_context, TRUE);
        // Removes a timer that has not fired, so it cannot run later with a stale `this`.
        // Destroying one that has already fired does nothing.
        g_source_destroy(timer);
        g_source_unref(timer);
        return m_result;
    }

    // The call failed because the timer cancelled it.
    bool timed_out(const GError* error) const {
        // Both conditions count: a call may finish on its own just as the timer fires, and then
        // its real result or error is kept.
        return m_timed_out && error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    }

private:
    GMainContext* m_context;
    GCancellable* m_cancel;
    GAsyncResult* m_result = nullptr;
    bool m_timed_out = false;
};

}  // namespace

std::string timeout_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    // The cast truncates, so multiplying back shows whether the limit is whole seconds: 15000 ms
    // gives 15 and prints "15 s", while 300 ms gives 0 and prints "300 ms".
    if (seconds * 1000 == limit.count())
        return fmt::format("the keyring did not answer within {} s", seconds);
    return fmt::format("the keyring did not answer within {} ms", limit.count());
}

std::expected<core::SecretString, LookupError> lookup(const std::string& service, const std::string& user,
                                                      std::chrono::milliseconds limit) {
    BoundedCall call;
    // Attributes follow as name and value pairs closed by a null, and the names must be those in
    // the schema.
    secret_password_lookup(schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                           service.c_str(), "username", user.c_str(), nullptr);
    GError* raw = nullptr;
    // Non-pageable memory, freed by secret_password_free, which wipes it.
    gchar* password = secret_password_lookup_nonpageable_finish(call.wait(limit), &raw);
    ErrorPtr error(raw);
    if (error) {
        if (password) secret_password_free(password);
        if (call.timed_out(error.get())) return std::unexpected(LookupError::timed_out(limit));
        return std::unexpected(LookupError::failed(text_of(error.get())));
    }
    // No password and no error means that the keyring answered and found no match, so the error
    // has to be tested first.
    if (!password) return std::unexpected(LookupError::missing());
    // Copied before the free below, which wipes libsecret's buffer.
    core::SecretString value{std::string_view(password)};
    secret_password_free(password);
    return value;
}

std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                       const core::SecretString& password, Collection where,
                                       std::chrono::milliseconds limit) {
    // The label is for people browsing the keyring; lookups go by attributes. User "router-admin"
    // under "corvane" gives "router-admin (corvane)".
    const std::string label = fmt::format("{} ({})", user, service);
    BoundedCall call;
    secret_password_store(
        schema(), where == Collection::session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT,
        label.c_str(), password.expose(), call.cancellable(), &BoundedCall::on_done, &call, "service",
        service.c_str(), "username", user.c_str(), nullptr);
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_finish(call.wait(limit), &raw);
    ErrorPtr error(raw);
    // Tested first, because otherwise the caller would get GLib's text for a cancelled operation.
    if (call.timed_out(error.get())) return std::unexpected(timeout_text(limit));
    if (!ok || error) return std::unexpected(text_of(error.get()));
    return {};
}

std::expected<void, std::string> clear(const std::string& service, const std::string& user,
                                       std::chrono::milliseconds limit) {
    BoundedCall call;
    secret_password_clear(schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                          service.c_str(), "username", user.c_str(), nullptr);
    GError* raw = nullptr;
    // The returned flag is false also when nothing matched, so it is ignored and only an error
    // counts. Clearing an absent entry therefore succeeds.
    secret_password_clear_finish(call.wait(limit), &raw);
    ErrorPtr error(raw);
    if (call.timed_out(error.get())) return std::unexpected(timeout_text(limit));
    if (error) return std::unexpected(text_of(error.get()));
    return {};
}

}  // namespace corvane::auth::secret_service
