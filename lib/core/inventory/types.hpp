#pragma once

// The typed records of corvane.toml: the whole document, devices, auth
// profiles and the file layout of API sessions. Absent optional keys stay
// absent in memory (distinct from false, 0 or empty text).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/inventory/device_fields.hpp"
#include "core/inventory/secret_ref.hpp"
#include "core/inventory/vendor.hpp"

namespace corvane::core::inventory {

struct Device : DeviceFields<Vendor> {
    bool operator==(const Device&) const = default;
};

// Key order of the unknown-key message and of the writer.
inline constexpr auto device_keys = keys_of<DeviceTable<Vendor>>();

struct AuthProfile {
    std::string username;
    SecretRef secret;

    bool operator==(const AuthProfile&) const = default;

    // The IPC form (arguments of add_auth_profile / update_auth_profile).
    static std::expected<AuthProfile, std::string> read_json(const nlohmann::json& value);
    static constexpr std::string_view kind_name = "AuthProfile";
};

struct AuthProfileTable {
    static constexpr auto rows() {
        return std::tuple{field_row("username", &AuthProfile::username, Presence::required),
                          field_row("secret", &AuthProfile::secret, Presence::required)};
    }
};

enum class ApiEndpointKind : std::uint8_t { site_manager, network_local, connector_proxy, generic };
inline constexpr std::array<std::string_view, 4> api_endpoint_kind_names{"site_manager", "network_local",
                                                                         "connector_proxy", "generic"};

inline constexpr std::string_view default_api_key_header = "X-API-KEY";

namespace scheme {
struct None {
    bool operator==(const None&) const = default;
};
struct ApiKey {
    std::string header{default_api_key_header};
    std::string value_prefix;
    bool operator==(const ApiKey&) const = default;
};
struct Bearer {
    bool operator==(const Bearer&) const = default;
};
struct Basic {
    std::string username;
    bool operator==(const Basic&) const = default;
};
struct LoginCredentials {
    std::string username;
    bool operator==(const LoginCredentials&) const = default;
};
}  // namespace scheme

// How an API session authenticates; tagged by `scheme` in the file.
struct AuthScheme {
    using Value =
        std::variant<scheme::None, scheme::ApiKey, scheme::Bearer, scheme::Basic, scheme::LoginCredentials>;
    Value value = scheme::ApiKey{};

    std::string_view scheme_name() const noexcept;
    bool operator==(const AuthScheme&) const = default;
};
inline constexpr std::array<std::string_view, 5> auth_scheme_names{"none", "api_key", "bearer", "basic",
                                                                   "login_credentials"};

// api_key with header "X-API-KEY" and an empty value prefix.
AuthScheme default_auth_scheme();

// The members every API-session record shares. `V` is how the vendor is held:
// the platform (the file's entry) or its tag (the IPC records).
template <class V>
struct ApiSessionFields {
    std::string id;
    std::string name;
    V vendor;
    ApiEndpointKind kind = ApiEndpointKind::generic;
    std::optional<std::string> host;
    std::optional<std::string> console_id;
    std::optional<std::string> base_url;
    std::optional<std::string> group;
    std::optional<std::string> color;
    std::vector<std::string> tags;
    AuthScheme auth = default_auth_scheme();

    bool operator==(const ApiSessionFields&) const = default;
};

// The shared rows, in file order: `head` up to the tags, then `auth`, which
// is always written. Each record's table adds its own rows around them.
template <class V>
struct ApiSessionShared {
    using S = ApiSessionFields<V>;
    static constexpr auto head() {
        using enum Presence;
        return std::tuple{
            field_row("id", &S::id, required),
            field_row("name", &S::name, required, "name"),
            field_row("vendor", &S::vendor, required, "vendor"),
            field_row("kind", &S::kind, required),
            field_row("host", &S::host, trailing, "host"),
            field_row("console_id", &S::console_id, trailing, "console id"),
            field_row("base_url", &S::base_url, trailing, "base URL"),
            field_row("group", &S::group, trailing, "group"),
            field_row("color", &S::color, trailing, "color"),
            field_row("tags", &S::tags, trailing, "tag"),
        };
    }
    static constexpr auto auth() {
        return std::tuple{field_row("auth", &S::auth, Presence::trailing, {}, Written::always)};
    }
    static constexpr auto rows() { return std::tuple_cat(head(), auth()); }
};

// One [[api_session]] entry as the file holds it; what the fields mean at run
// time belongs to the API-session code.
struct ApiSession : ApiSessionFields<Vendor> {
    std::optional<SecretRef> secret;
    std::optional<std::string> pinned_cert_sha256;

    bool operator==(const ApiSession&) const = default;
};

struct ApiSessionTable {
    static constexpr auto rows() {
        using enum Presence;
        return std::tuple_cat(
            ApiSessionShared<Vendor>::rows(),
            std::tuple{field_row("secret", &ApiSession::secret, trailing),
                       field_row("pinned_cert_sha256", &ApiSession::pinned_cert_sha256, trailing)});
    }
};

inline constexpr auto api_session_keys = keys_of<ApiSessionTable>();

struct InventoryFile {
    std::vector<Device> device;
    std::map<std::string, AuthProfile, std::less<>> auth;  // ascending byte order of names
    std::vector<std::string> groups;
    std::vector<ApiSession> api_session;

    bool operator==(const InventoryFile&) const = default;
};

inline constexpr std::array<std::string_view, 4> inventory_file_keys{"device", "auth", "groups",
                                                                     "api_session"};

// A refusal of the typed read: the message, and where in the text it points
// (1-based line and column of the key, value or table concerned; 0 when the
// source has no positions, as with JSON).
class ReadError {
public:
    ReadError(std::string message, std::size_t line, std::size_t column)
        : m_message(std::move(message)), m_line(line), m_column(column) {}

    const std::string& message() const noexcept { return m_message; }
    std::size_t line() const noexcept { return m_line; }
    std::size_t column() const noexcept { return m_column; }

    bool operator==(const ReadError&) const = default;

private:
    std::string m_message;
    std::size_t m_line;
    std::size_t m_column;
};

}  // namespace corvane::core::inventory
