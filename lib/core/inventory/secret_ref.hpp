#pragma once

// Where a credential lives; never the credential itself. Tagged by `backend` in
// both the file form (a TOML table inside corvane.toml) and the IPC form (a JSON
// object).

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core::inventory {

class SecretRef;

namespace secret {

struct Keyring {
    std::string key;
};
struct SshAgent {
    std::optional<std::string> public_key_fingerprint;
};
struct Op {
    std::string reference;
};
struct Env {
    std::string var;
};
// Owns its nested passphrase reference; copying copies the whole chain.
struct SshKey {
    std::filesystem::path path;
    std::unique_ptr<SecretRef> passphrase;

    // Out of line: SecretRef is incomplete here.
    SshKey();
    explicit SshKey(std::filesystem::path p);
    SshKey(std::filesystem::path p, SecretRef passphrase);
    SshKey(const SshKey& other);
    SshKey& operator=(const SshKey& other);
    SshKey(SshKey&&) noexcept;
    SshKey& operator=(SshKey&&) noexcept;
    ~SshKey();
};
struct EncryptedFile {
    std::filesystem::path path;
};
struct Prompt {};

}  // namespace secret

class SecretRef {
public:
    // Alternative i is the i-th `backend` value in declaration order.
    using Value = std::variant<secret::Keyring, secret::SshAgent, secret::Op, secret::Env, secret::SshKey,
                               secret::EncryptedFile, secret::Prompt>;

    SecretRef() : m_value(secret::Prompt{}) {}
    template <class T>
    requires std::is_constructible_v<Value, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, SecretRef>)SecretRef(T&& value)
        : m_value(std::forward<T>(value)) {}

    const Value& value() const noexcept { return m_value; }
    Value& value() noexcept { return m_value; }

    // The `backend` tag: "keyring", "ssh_agent", "op", "env", "ssh_key",
    // "encrypted_file" or "prompt".
    std::string_view backend_name() const noexcept;

    // The JSON form (IPC arguments). Refusals use the record readers' templates
    // and never quote a string value.
    static std::expected<SecretRef, std::string> read_json(const nlohmann::json& value);
    static constexpr std::string_view kind_name = "SecretRef";

    // Texts compare byte for byte; paths by components (repeated and trailing
    // separators and inner "." components do not count, ".." and "~" are kept
    // as written); passphrases to any depth.
    friend bool operator==(const SecretRef& a, const SecretRef& b);
    std::size_t hash() const noexcept;

    // A diagnostic rendering, e.g. `EncryptedFile { path: "/k" }` or `Prompt`;
    // texts are quoted and escaped. A reference names places, never values, so
    // nothing in it is hidden.
    std::string debug_text() const;

private:
    Value m_value;
};

inline constexpr std::array<std::string_view, 7> secret_backend_names{
    "keyring", "ssh_agent", "op", "env", "ssh_key", "encrypted_file", "prompt"};

// Paths equal under SecretRef's rules.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// The components that make two paths equal: the root, then every non-empty
// segment except "." (kept only as the first segment of a relative path).
std::vector<std::string_view> path_components(std::string_view text);

}  // namespace corvane::core::inventory

template <>
struct std::hash<corvane::core::inventory::SecretRef> {
    std::size_t operator()(const corvane::core::inventory::SecretRef& r) const noexcept { return r.hash(); }
};
