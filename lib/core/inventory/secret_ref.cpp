/*
 * Compares, hashes, copies and prints a reference to a secret, held as a variant with one
 * alternative per backend. Equality, hash and debug text each visit that variant and pick a branch
 * by type. Paths are split by one shared function for both equality and hashing, so two references
 * that compare equal also hash alike. An SSH key may own a further reference for its passphrase,
 * so all of these operations can recurse.
 */
#include "core/inventory/secret_ref.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace secret {

SshKey::SshKey() = default;

SshKey::SshKey(std::filesystem::path p) : path(std::move(p)) {
}

SshKey::SshKey(std::filesystem::path p, SecretRef pass)
    : path(std::move(p)), passphrase(std::make_unique<SecretRef>(std::move(pass))) {
}

// Deep copy: the passphrase reference gets its own allocation, and a null one stays null.
SshKey::SshKey(const SshKey& other)
    : path(other.path),
      passphrase(other.passphrase ? std::make_unique<SecretRef>(*other.passphrase) : nullptr) {
}

SshKey& SshKey::operator=(const SshKey& other) {
    if (this != &other) {
        // Copying before touching *this keeps the old value if an allocation throws, and still
        // works when `other` lives inside this key's own passphrase. The rvalue then selects the
        // move assignment, so this does not call itself.
        SshKey copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// unique_ptr needs the complete SecretRef to delete the passphrase, and SecretRef itself holds an
// SshKey by value, so these are defined out of line.
SshKey::SshKey(SshKey&&) noexcept = default;
SshKey& SshKey::operator=(SshKey&&) noexcept = default;
SshKey::~SshKey() = default;

}  // namespace secret

namespace {

// Depends on order, so the components a, b and b, a normally give different results.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_path(std::size_t seed, const std::filesystem::path& path) {
    for (auto c : path_components(path.native())) seed = mix(seed, std::hash<std::string_view>{}(c));
    return seed;
}

template <class T>
std::size_t hash_optional(std::size_t seed, const std::optional<T>& v) {
    // Presence goes in first, to tell an absent value from an empty one.
    seed = mix(seed, v.has_value());
    return v ? mix(seed, std::hash<T>{}(*v)) : seed;
}

}  // namespace

// Splits on slashes without consulting the file system: "/a//./b/" gives "/", "a", "b", and empty
// text gives nothing. ".." is kept as it is. The results are views into `text`, which must outlive
// them.
std::vector<std::string_view> path_components(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!text.empty() && text[0] == '/') {
        out.emplace_back("/");
        while (i < text.size() && text[i] == '/') ++i;
    }
    while (i < text.size()) {
        std::size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view segment = text.substr(i, end - i);
        // A "." survives only as the very first component, so "./a" and "a" stay different.
        if (!segment.empty() && !(segment == "." && !out.empty())) out.push_back(segment);
        i = end + 1;
    }
    return out;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_components(a.native()) == path_components(b.native());
}

std::string_view SecretRef::backend_name() const noexcept {
    // The name table has to follow the order of the variant's alternatives.
    return secret_backend_names[m_value.index()];
}

bool operator==(const SecretRef& a, const SecretRef& b) {
    // With the indices equal, the std::get below cannot throw.
    if (a.m_value.index() != b.m_value.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b.m_value);
            if constexpr (std::is_same_v<T, secret::Keyring>) return x.key == y.key;
            if constexpr (std::is_same_v<T, secret::SshAgent>)
                return x.public_key_fingerprint == y.public_key_fingerprint;
            if constexpr (std::is_same_v<T, secret::Op>) return x.reference == y.reference;
            if constexpr (std::is_same_v<T, secret::Env>) return x.var == y.var;
            if constexpr (std::is_same_v<T, secret::SshKey>) {
                if (!same_path_components(x.path, y.path)) return false;
                // Two absent passphrases match; one absent and one present do not.
                if (!x.passphrase || !y.passphrase) return !x.passphrase && !y.passphrase;
                return *x.passphrase == *y.passphrase;
            }
            if constexpr (std::is_same_v<T, secret::EncryptedFile>)
                return same_path_components(x.path, y.path);
            // Reached by an alternative without a branch above, whose values are then all equal; a
            // new one with fields needs its branch here and in hash().
            return true;
        },
        a.m_value);
}

std::size_t SecretRef::hash() const noexcept {
    // Starting from the index separates backends that hold the same string.
    std::size_t seed = m_value.index();
    return std::visit(
        [&](const auto& x) -> std::size_t {
            using T = std::decay_t<decltype(x)>;
            auto h = std::hash<std::string>{};
            if constexpr (std::is_same_v<T, secret::Keyring>) return mix(seed, h(x.key));
            if constexpr (std::is_same_v<T, secret::SshAgent>)
                return hash_optional(seed, x.public_key_fingerprint);
            if constexpr (std::is_same_v<T, secret::Op>) return mix(seed, h(x.reference));
            if constexpr (std::is_same_v<T, secret::Env>) return mix(seed, h(x.var));
            if constexpr (std::is_same_v<T, secret::SshKey>) {
                seed = hash_path(seed, x.path);
                seed = mix(seed, x.passphrase != nullptr);
                return x.passphrase ? mix(seed, x.passphrase->hash()) : seed;
            }
            if constexpr (std::is_same_v<T, secret::EncryptedFile>) return hash_path(seed, x.path);
            return seed;
        },
        m_value);
}

namespace {

std::string debug_quoted_path(const std::filesystem::path& path) {
    return core::quote_text(path.native());
}

}  // namespace

// A nested passphrase prints through the same function, as in `passphrase: Some(Prompt)`, and an
// absent one as `None`.
std::string SecretRef::debug_text() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, secret::Keyring>)
                return fmt::format("Keyring {{ key: {} }}", core::quote_text(x.key));
            if constexpr (std::is_same_v<T, secret::SshAgent>)
                return fmt::format("SshAgent {{ public_key_fingerprint: {} }}",
                                   x.public_key_fingerprint
                                       ? fmt::format("Some({})", core::quote_text(*x.public_key_fingerprint))
                                       : std::string("None"));
            if constexpr (std::is_same_v<T, secret::Op>)
                return fmt::format("Op {{ reference: {} }}", core::quote_text(x.reference));
            if constexpr (std::is_same_v<T, secret::Env>)
                return fmt::format("Env {{ var: {} }}", core::quote_text(x.var));
            if constexpr (std::is_same_v<T, secret::SshKey>)
                return fmt::format(
                    "SshKey {{ path: {}, passphrase: {} }}", debug_quoted_path(x.path),
                    x.passphrase ? fmt::format("Some({})", x.passphrase->debug_text()) : std::string("None"));
            if constexpr (std::is_same_v<T, secret::EncryptedFile>)
                return fmt::format("EncryptedFile {{ path: {} }}", debug_quoted_path(x.path));
            return "Prompt";
        },
        m_value);
}

}  // namespace corvane::core::inventory
