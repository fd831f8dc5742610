/*
 * Turns inventory records into toml_edit tables, inline tables and text. for_each_written walks a
 * record's field rows and passes on those that are to be written. build_table collects them
 * through the field_value overloads, append_device_entry renders them as text, and
 * device_values_writable checks their strings. Because these share one walk, a device's table and
 * its text hold the same keys in the same order.
 */
#include "core/inventory/mutator.hpp"

// The TOML writer of the inventory's records: the tables and inline tables
// the editor writes, and a device entry as text.

#include <type_traits>

#include "core/utf8.hpp"

namespace corvane::core::inventory::mutator {

using toml_edit::Table;
using toml_edit::Value;

namespace {

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

// The tag comes first and selects the keys after it; None and Bearer have the tag alone.
Value build_auth_scheme_inline(const AuthScheme& auth) {
    Value::InlineTable t{{"scheme", Value(auth.scheme_name())}};
    if (const auto* key = std::get_if<scheme::ApiKey>(&auth.value)) {
        // Written even when it is the default, whereas an empty prefix is left out: the default
        // scheme gives scheme "api_key" and header "X-API-KEY".
        t.push_back({"header", Value(key->header)});
        if (!key->value_prefix.empty()) t.push_back({"value_prefix", Value(key->value_prefix)});
    } else if (const auto* basic = std::get_if<scheme::Basic>(&auth.value)) {
        t.push_back({"username", Value(basic->username)});
    } else if (const auto* login = std::get_if<scheme::LoginCredentials>(&auth.value)) {
        t.push_back({"username", Value(login->username)});
    }
    return Value(std::move(t));
}

}  // namespace

// ---- table writers ----

namespace {
// A record's keys in file order, absent and default values left out, each
// with its field as stored (a text, a flag, a number, the tags, or a value
// of the record's own): one list for the table the editor writes and the
// text a batch renders.
template <class Table, class Rec, class Put>
void for_each_written(const Rec& rec, Put&& put) {
    // A default-constructed record is the measure of what to leave out, so changing a member's
    // initialiser also changes which values reach the file.
    static const Rec defaults;
    for_each_row<Table>([&](const auto& field) {
        const auto& value = rec.*field.member;
        // An API session without tags gets no `tags` key, but `auth` is kept even at its default
        // because its row is marked Written::always.
        if (!field.always_written() && value == defaults.*field.member) return;
        using T = std::decay_t<decltype(value)>;
        // `put` receives a different type per field and so must be generic. An optional is
        // dereferenced without a test: an empty one equals an empty default and has returned
        // above, so a row marked always must not name an optional.
        if constexpr (std::is_same_v<T, Vendor>)
            put(field.key, value.tag());
        else if constexpr (std::is_same_v<T, std::string>)
            put(field.key, std::string_view(value));
        else if constexpr (requires { value.has_value(); })
            put(field.key, *value);
        else
            put(field.key, value);
    });
}

template <class Put>
void for_each_device_entry(const Device& d, Put&& put) {
    for_each_written<DeviceTable<Vendor>>(d, std::forward<Put>(put));
}

Value field_value(const std::vector<std::string>& tags) {
    return Value(Value::Array(tags.begin(), tags.end()));
}
Value field_value(ApiEndpointKind kind) {
    // Indexed by enumerator value, so the name array must keep the enum's order: connector_proxy
    // is 2 and takes the third name.
    return Value(api_endpoint_kind_names[static_cast<std::size_t>(kind)]);
}
Value field_value(const AuthScheme& auth) {
    return build_auth_scheme_inline(auth);
}
Value field_value(const SecretRef& secret) {
    return build_secret_inline(secret);
}
// Takes the fields with no overload of their own, such as texts. For tags, kinds, schemes and
// secrets the non-template overloads match equally well and win.
template <class T>
Value field_value(const T& field) {
    return Value(field);
}

template <class Rows, class Rec>
Table build_table(const Rec& rec) {
    Table t;
    t.reserve(8);
    for_each_written<Rows>(rec, [&t](std::string_view key, const auto& field) {
        t.push_back({std::string(key), field_value(field)});
    });
    return t;
}
}  // namespace

Table build_device_table(const Device& d) {
    return build_table<DeviceTable<Vendor>>(d);
}

Table build_auth_profile_table(const AuthProfile& profile) {
    return build_table<AuthProfileTable>(profile);
}

// Calls itself for the passphrase of an SSH key, so a chain of references becomes nested inline
// tables: backend "ssh_key" with its path, then a passphrase table with, say, backend "prompt".
Value build_secret_inline(const SecretRef& ref) {
    Value::InlineTable t{{"backend", Value(ref.backend_name())}};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Prompt has no branch, so only its backend tag is written.
            if constexpr (std::is_same_v<T, secret::Keyring>) {
                t.push_back({"key", Value(v.key)});
            } else if constexpr (std::is_same_v<T, secret::SshAgent>) {
                if (v.public_key_fingerprint)
                    t.push_back({"public_key_fingerprint", Value(*v.public_key_fingerprint)});
            } else if constexpr (std::is_same_v<T, secret::Op>) {
                t.push_back({"reference", Value(v.reference)});
            } else if constexpr (std::is_same_v<T, secret::Env>) {
                t.push_back({"var", Value(v.var)});
            } else if constexpr (std::is_same_v<T, secret::SshKey>) {
                t.push_back({"path", Value(path_text(v.path))});
                // A null pointer means no passphrase reference, and the key is left out.
                if (v.passphrase) t.push_back({"passphrase", build_secret_inline(*v.passphrase)});
            } else if constexpr (std::is_same_v<T, secret::EncryptedFile>) {
                t.push_back({"path", Value(path_text(v.path))});
            }
        },
        ref.value());
    return Value(std::move(t));
}

Table build_api_session_table(const ApiSession& s) {
    return build_table<ApiSessionTable>(s);
}

// Appends to `out` and ends each line, the last one too, with the caller's newline; it adds no
// blank line around the entry.
void append_device_entry(std::string& out, const Device& device, std::string_view newline) {
    out += "[[device]]";
    out += newline;
    for_each_device_entry(device, [&out, newline](std::string_view key, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        toml_edit::append_formatted_key(out, key);
        out += " = ";
        if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
            out += '[';
            for (std::size_t i = 0; i < field.size(); ++i) {
                if (i > 0) out += ", ";
                toml_edit::append_formatted_string(out, field[i]);
            }
            out += ']';
        } else if constexpr (std::is_same_v<Field, std::string_view> || std::is_same_v<Field, std::string>) {
            toml_edit::append_formatted_string(out, field);
        } else {
            toml_edit::append_formatted_value(out, Value(field));
        }
        out += newline;
    });
}

// Tells whether each text and tag that append_device_entry would write is valid UTF-8, as TOML
// demands. Fields left out of the entry are not looked at.
bool device_values_writable(const Device& device) {
    bool writable = true;
    const auto valid = [](std::string_view text) { return utf8_valid_up_to(text) == text.size(); };
    for_each_device_entry(device, [&](std::string_view, const auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
            for (const auto& tag : field) writable = writable && valid(tag);
        } else if constexpr (std::is_same_v<Field, std::string_view> || std::is_same_v<Field, std::string>) {
            writable = writable && valid(field);
        }
    });
    return writable;
}

}  // namespace corvane::core::inventory::mutator
