#include "auth/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

namespace corvane::auth::secret_service {

namespace {

// Entries carry the service and the user name as attributes; the schema name
// is not matched, so any client that searches by those attributes finds them.
const SecretSchema* schema() {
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
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string text_of(const GError* error) {
    return error && error->message ? std::string(error->message) : std::string("unknown keyring error");
}

}  // namespace

std::expected<core::SecretString, LookupError> lookup(const std::string& service, const std::string& user) {
    GError* raw = nullptr;
    // Non-pageable memory, freed by secret_password_free, which wipes it.
    gchar* password = secret_password_lookup_nonpageable_sync(
        schema(), nullptr, &raw, "service", service.c_str(), "username", user.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) {
        if (password) secret_password_free(password);
        return std::unexpected(LookupError::failed(text_of(error.get())));
    }
    if (!password) return std::unexpected(LookupError::missing());
    core::SecretString value{std::string_view(password)};
    secret_password_free(password);
    return value;
}

std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                       const core::SecretString& password, Collection where) {
    GError* raw = nullptr;
    const std::string label = fmt::format("{} ({})", user, service);
    const gboolean ok = secret_password_store_sync(
        schema(), where == Collection::Session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT,
        label.c_str(), password.expose(), nullptr, &raw, "service", service.c_str(), "username", user.c_str(),
        nullptr);
    ErrorPtr error(raw);
    if (!ok || error) return std::unexpected(text_of(error.get()));
    return {};
}

std::expected<void, std::string> clear(const std::string& service, const std::string& user) {
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "username", user.c_str(),
                               nullptr);
    ErrorPtr error(raw);
    if (error) return std::unexpected(text_of(error.get()));
    return {};
}

}  // namespace corvane::auth::secret_service
