/*
 * Builds inventory errors and words them for the user. Each factory moves its arguments into one
 * payload struct and wraps that in an InventoryError, so the alternative held by the variant is
 * what tells the errors apart. No text is formatted at that point: message() visits the payload
 * and fills in the sentence on each call. Two compile-time checks tie the variant to
 * InventoryErrorKind, because kind() is a plain cast of the variant's index.
 */
#include "core/inventory/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/one_line.hpp"
#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace {

using E = InventoryError;

// Inherits from all the lambdas given and exposes their call operators as one overload set, which
// is what std::visit needs. As message() passes no catch-all lambda, a payload type without its
// own lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} take its base types from its arguments, since the type of a lambda cannot
// be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The path members in message() go through here, because a file name on disk need not be valid
// UTF-8 while the message must be.
std::string show(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

// unsafe_text is the last enumerator, with value 24, so the variant must have 25 alternatives. A
// kind added after it has to take its place in this check.
static_assert(std::variant_size_v<E::Payload> ==
              static_cast<std::size_t>(InventoryErrorKind::unsafe_text) + 1);
// The count alone would not notice a changed order, so this also pins io, value 12, to Io. Neither
// check sees two other alternatives swapped: edit the enum and the variant together.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(InventoryErrorKind::io), E::Payload>,
                   E::Io>);

}  // namespace

// clang-format off
InventoryError InventoryError::too_large(std::uint64_t size, std::uint64_t limit) { return E(TooLarge{size, limit}); }
// Only the path is stored; message() converts it to UTF-8 when the text is asked for, so payload()
// still gives the exact path.
InventoryError InventoryError::not_found(std::filesystem::path path) { return E(NotFound{std::move(path)}); }
// Both arguments are paths, so the compiler cannot catch a swap: the link comes first, then what
// it points to, as in "link -> target".
InventoryError InventoryError::symlink_not_allowed(std::filesystem::path link, std::filesystem::path target) { return E(SymlinkNotAllowed{std::move(link), std::move(target)}); }
// There is no parameter for the matched value: the message gives the place and the pattern, then
// tells the user where secrets belong.
InventoryError InventoryError::inline_secret(std::string source, std::size_t line, std::string pattern) { return E(InlineSecret{std::move(source), line, std::move(pattern)}); }
InventoryError InventoryError::parse(std::string source, std::size_t line, std::string detail) { return E(Parse{std::move(source), line, std::move(detail)}); }
InventoryError InventoryError::unknown_auth_profile(std::string device_id, std::string profile) { return E(UnknownAuthProfile{std::move(device_id), std::move(profile)}); }
InventoryError InventoryError::invalid_device(std::string detail) { return E(InvalidDevice{std::move(detail)}); }
InventoryError InventoryError::duplicate_device_id(std::string id, std::size_t first_line, std::size_t second_line) { return E(DuplicateDeviceId{std::move(id), first_line, second_line}); }
InventoryError InventoryError::invalid_api_session(std::string detail) { return E(InvalidApiSession{std::move(detail)}); }
InventoryError InventoryError::duplicate_api_session_id(std::string id) { return E(DuplicateApiSessionId{std::move(id)}); }
InventoryError InventoryError::api_session_id_in_use(std::string id) { return E(ApiSessionIdInUse{std::move(id)}); }
InventoryError InventoryError::api_session_not_found(std::string id) { return E(ApiSessionNotFound{std::move(id)}); }
// The system's wording is fetched now and stored beside the code, so message() treats both forms
// of io alike.
InventoryError InventoryError::io(std::filesystem::path path, std::error_code code) { return E(Io{std::move(path), code, code.message()}); }
// The code is kept for callers that inspect it, but the message shows just the text given here.
InventoryError InventoryError::io(std::filesystem::path path, std::error_code code, std::string text) { return E(Io{std::move(path), code, std::move(text)}); }
InventoryError InventoryError::device_id_in_use(std::string id) { return E(DeviceIdInUse{std::move(id)}); }
InventoryError InventoryError::device_not_found(std::string id) { return E(DeviceNotFound{std::move(id)}); }
InventoryError InventoryError::auth_profile_exists(std::string name) { return E(AuthProfileExists{std::move(name)}); }
InventoryError InventoryError::auth_profile_not_found(std::string name) { return E(AuthProfileNotFound{std::move(name)}); }
// The ids are listed in the order given, joined by commas, without sorting or removing duplicates.
InventoryError InventoryError::auth_profile_in_use(std::string name, std::vector<std::string> device_ids) { return E(AuthProfileInUse{std::move(name), std::move(device_ids)}); }
InventoryError InventoryError::unknown_jump_host(std::string device_id, std::string jump_host) { return E(UnknownJumpHost{std::move(device_id), std::move(jump_host)}); }
// The chain is printed as it stands: {"a", "b", "a"} reads "a -> b -> a". To show the loop
// closing, the caller has to repeat the device at the end.
InventoryError InventoryError::jump_host_cycle(std::vector<std::string> chain) { return E(JumpHostCycle{std::move(chain)}); }
// The message names the front of the chain as the device where it starts, so the order matters; an
// empty chain shows "?" instead of reading a missing front element.
InventoryError InventoryError::jump_chain_too_deep(std::size_t max_depth, std::vector<std::string> chain) { return E(JumpChainTooDeep{max_depth, std::move(chain)}); }
InventoryError InventoryError::jump_host_in_use(std::string device_id, std::vector<std::string> used_by) { return E(JumpHostInUse{std::move(device_id), std::move(used_by)}); }
// The text is escaped here and not in message(), so payload() holds the escaped form as well and
// the raw text is not kept. The offending character is stored apart, unescaped, for its code point
// to be shown.
InventoryError InventoryError::unsafe_text(std::string what, std::string_view text, char32_t character) { return E(UnsafeText{std::move(what), escape_line_breaking(text), character}); }
InventoryError InventoryError::invalid_group_path(std::string path) { return E(InvalidGroupPath{std::move(path)}); }
InventoryError InventoryError::inline_toml_form(std::string key) { return E(InlineTomlForm{std::move(key)}); }

// Each lambda returns std::string, as std::visit needs one common result type. Placeholders are
// filled by position, so the arguments must follow the order of the wording. In the unsafe_text
// message the character is cast to an integer to be printed as hex, padded to at least four
// digits: a line feed gives U+000A and a line separator U+2028.
std::string InventoryError::message() const {
    return std::visit(Overloaded{
        [](const TooLarge& e) { return fmt::format("inventory file too large: {} bytes (max {})", e.size, e.limit); },
        [](const NotFound& e) { return fmt::format("inventory file not found: {}", show(e.path)); },
        [](const SymlinkNotAllowed& e) { return fmt::format("symlink not allowed: {} -> {}", show(e.link), show(e.target)); },
        [](const InlineSecret& e) { return fmt::format("inline secret-shaped value at {}:{}: matched pattern '{}'. Move secrets to a backend; see corvane.toml.example.", e.source, e.line, e.pattern); },
        [](const Parse& e) { return fmt::format("TOML parse error at {}:{}: {}", e.source, e.line, e.detail); },
        [](const UnknownAuthProfile& e) { return fmt::format("device '{}' references unknown auth profile '{}'", e.device_id, e.profile); },
        [](const InvalidDevice& e) { return fmt::format("invalid device definition: {}", e.detail); },
        [](const DuplicateDeviceId& e) { return fmt::format("duplicate device id '{}' (first at line {}, again at line {})", e.id, e.first_line, e.second_line); },
        [](const InvalidApiSession& e) { return fmt::format("invalid api session definition: {}", e.detail); },
        [](const DuplicateApiSessionId& e) { return fmt::format("duplicate api session id '{}'", e.id); },
        [](const ApiSessionIdInUse& e) { return fmt::format("api session id '{}' is already in use", e.id); },
        [](const ApiSessionNotFound& e) { return fmt::format("api session '{}' not found", e.id); },
        [](const Io& e) { return fmt::format("io error reading {}: {}", show(e.path), e.text); },
        [](const DeviceIdInUse& e) { return fmt::format("device id '{}' is already in use", e.id); },
        [](const DeviceNotFound& e) { return fmt::format("device '{}' not found", e.id); },
        [](const AuthProfileExists& e) { return fmt::format("auth profile '{}' is already defined", e.name); },
        [](const AuthProfileNotFound& e) { return fmt::format("auth profile '{}' not found", e.name); },
        [](const AuthProfileInUse& e) { return fmt::format("auth profile '{}' is still referenced by device(s): {}", e.name, fmt::join(e.device_ids, ", ")); },
        [](const UnknownJumpHost& e) { return fmt::format("device '{}' references unknown jump host '{}'", e.device_id, e.jump_host); },
        [](const JumpHostCycle& e) { return fmt::format("jump-host cycle: {}", fmt::join(e.chain, " -> ")); },
        [](const JumpChainTooDeep& e) { return fmt::format("jump-host chain starting at device '{}' exceeds the maximum depth of {}: {}", e.chain.empty() ? std::string("?") : e.chain.front(), e.max_depth, fmt::join(e.chain, " -> ")); },
        [](const JumpHostInUse& e) { return fmt::format("device '{}' is still used as a jump host by device(s): {}", e.device_id, fmt::join(e.used_by, ", ")); },
        [](const InvalidGroupPath& e) { return fmt::format("invalid group path '{}': must be non-empty", e.path); },
        [](const InlineTomlForm& e) { return fmt::format("top-level '{}' uses an inline TOML form the in-app editor cannot modify. Rewrite it using the standard [[device]] / [auth.<name>] table syntax to enable in-app edits.", e.key); },
        [](const UnsafeText& e) { return fmt::format("{} '{}' holds the control or line-separator character U+{:04X}; ids, names, vendor tags, groups and tags must be one line of visible text", e.what, e.text, static_cast<std::uint32_t>(e.character)); },
    }, m_payload);
}
// clang-format on

}  // namespace corvane::core::inventory
