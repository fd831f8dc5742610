#pragma once

// The inventory's records on the IPC boundary: devices and auth profiles as the
// interface sends and lists them. Keys are the inventory file's key names.
//
// Readers refuse with the record templates ("missing field `{}`", "invalid
// type: {}, expected {}", ...) and never quote a string value; the dispatcher
// wraps the text as "invalid args `{}` for command `{}`: {}".
//
// Rows are written with their keys in declared order, every key present.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/types.hpp"
#include "core/json.hpp"

namespace corvane::core::inventory {

// A device to add, or the new values of one. Unknown keys are skipped; null
// for an optional key means absent; `port` and `tags` refuse null. Also read
// from an array of the values in key order (the first eight required).
struct DeviceInput : DeviceFields<std::string> {  // the vendor as typed
    bool operator==(const DeviceInput&) const = default;

    static std::expected<DeviceInput, std::string> read_json(const JsonInput& value);
    static constexpr std::string_view kind_name = "DeviceInput";
    // The plain shape read straight from JSON text that parse_json_checked
    // took: an object of known keys, each once, every value of its type, the
    // required ones present. Anything else is nullopt, for read_json to read
    // or refuse; what this reads, read_json reads the same.
    static std::optional<DeviceInput> read_plain_json(std::string_view text);

    // Moves every field over; only the vendor text goes through Vendor::from_tag.
    Device into_device() &&;
};

// One entry of a batch: the id of the device to change and its new values.
struct BulkDeviceUpdate {
    std::string id;
    DeviceInput input;

    bool operator==(const BulkDeviceUpdate&) const = default;

    static std::expected<BulkDeviceUpdate, std::string> read_json(const JsonInput& value);
    static constexpr std::string_view kind_name = "BulkDeviceUpdate";
};

// One row of the device list: all seventeen keys, absent values as null.
struct DeviceMeta : DeviceFields<std::string> {  // the vendor's tag
    bool operator==(const DeviceMeta&) const = default;

    static DeviceMeta from(Device device);
};

// The device list as one reply: a JSON array of the rows, built as a tree or
// written straight to its text (the same bytes as the tree's compact dump).
struct DeviceRows {
    std::vector<DeviceMeta> rows;

    std::string json_text() const;
};

// One row of the auth-profile list. The secret reference itself never leaves
// the core: only its backend name, and an ssh_key reference's path as text.
struct AuthProfileMeta {
    std::string name;
    std::string username;
    std::string backend;
    std::optional<std::string> key_path;

    bool operator==(const AuthProfileMeta&) const = default;

    static AuthProfileMeta from(std::string_view name, const AuthProfile& profile);
};

// The rows of every profile, in the map's order (ascending byte order of names).
std::vector<AuthProfileMeta> auth_profile_rows(const InventoryFile& file);

// An API session to add, or the new values of one. Unknown keys are skipped;
// null for an optional key means absent. Also read from an array of the values
// in key order (the first four required).
struct ApiSessionInput : ApiSessionFields<std::string> {  // the vendor as typed
    std::optional<SecretRef> secret;

    bool operator==(const ApiSessionInput&) const = default;

    static std::expected<ApiSessionInput, std::string> read_json(const JsonInput& value);
    static constexpr std::string_view kind_name = "ApiSessionInput";

    // The entry with `secret` as its reference (the input's own is not used)
    // and no certificate pin.
    ApiSession into_api_session(std::optional<SecretRef> chosen_secret) &&;
};

// One row of the API-session list: all thirteen keys, absent values as null.
// The secret reference itself never leaves the core, only its backend tag.
struct ApiSessionMeta : ApiSessionFields<std::string> {
    std::string backend;  // "none" without a secret reference
    std::optional<std::string> pinned_cert_sha256;

    bool operator==(const ApiSessionMeta&) const = default;

    static ApiSessionMeta from(ApiSession session);
};

struct ApiSessionInputTable {
    static constexpr auto rows() {
        return std::tuple_cat(ApiSessionShared<std::string>::rows(),
                              std::tuple{field_row("secret", &ApiSessionInput::secret, Presence::trailing)});
    }
};

// The listed row: `backend` stands before `auth`.
struct ApiSessionMetaTable {
    static constexpr auto rows() {
        using enum Presence;
        using M = ApiSessionMeta;
        return std::tuple_cat(ApiSessionShared<std::string>::head(),
                              std::tuple{field_row("backend", &M::backend, required)},
                              ApiSessionShared<std::string>::auth(),
                              std::tuple{field_row("pinned_cert_sha256", &M::pinned_cert_sha256, trailing)});
    }
};

// {"scheme":…} then the variant's fields; an empty value_prefix is left out.
void to_json(Json& out, const AuthScheme& auth);
void to_json(Json& out, const ApiSessionMeta& row);
void to_json(Json& out, const DeviceMeta& row);
void to_json(Json& out, const DeviceRows& list);
void to_json(Json& out, const AuthProfileMeta& row);

}  // namespace corvane::core::inventory
