/*
 * Describes a failure as a value: one struct of details per kind of error, held in a variant
 * inside InventoryError. Callers create errors through the static factories, branch on kind(),
 * read the details through payload(), and show message() to the user. The kind is not stored but
 * computed from the variant's index, so the enum and the variant must list the same errors in the
 * same order. Errors can be copied and compared by value.
 */
#pragma once

// The one error type of inventory loading, validation, editing and atomic file
// replacement. The message is what the user sees, so each text is fixed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace corvane::core::inventory {

// In the order of the variants below (the order is part of the contract).
enum class InventoryErrorKind : std::uint8_t {
    // Values count up from 0 without gaps, as kind() casts a variant index straight to this type.
    // Giving an enumerator an explicit value would break that match.
    too_large,
    not_found,
    symlink_not_allowed,
    inline_secret,
    parse,
    unknown_auth_profile,
    invalid_device,
    duplicate_device_id,
    invalid_api_session,
    duplicate_api_session_id,
    api_session_id_in_use,
    api_session_not_found,
    // errors.cpp checks at compile time that this value selects the Io alternative, so inserting a
    // kind above it on one side only fails to build.
    io,
    device_id_in_use,
    device_not_found,
    auth_profile_exists,
    auth_profile_not_found,
    auth_profile_in_use,
    unknown_jump_host,
    jump_host_cycle,
    jump_chain_too_deep,
    jump_host_in_use,
    invalid_group_path,
    inline_toml_form,
    // The size check in errors.cpp counts from this enumerator, which therefore has to be the last
    // one, or the check must name its successor.
    unsafe_text,
};

// A new kind of error needs an enumerator, a struct, a place in Payload at the same index, a
// factory, and a lambda in message().
class InventoryError {
public:
    // What each variant carries, in the order of its message's places.
    struct TooLarge {
        // Both numbers are in bytes, as the message prints them.
        std::uint64_t size;
        std::uint64_t limit;
        // Each payload struct needs its own equality: the variant's comparison uses it, and
        // InventoryError's defaulted one relies on the variant's.
        bool operator==(const TooLarge&) const = default;
    };
    struct NotFound {
        std::filesystem::path path;
        bool operator==(const NotFound&) const = default;
    };
    struct SymlinkNotAllowed {
        // The link comes first and its target second, the order in which the message prints them
        // around the arrow.
        std::filesystem::path link;
        std::filesystem::path target;
        bool operator==(const SymlinkNotAllowed&) const = default;
    };
    struct InlineSecret {
        std::string source;  // the file path, or "<inventory>" when re-validating
        // Printed after the source as "source:line", with no adjustment, so it must already be the
        // number the user should see.
        std::size_t line;
        std::string pattern;
        bool operator==(const InlineSecret&) const = default;
    };
    struct Parse {
        std::string source;
        std::size_t line;
        std::string detail;
        bool operator==(const Parse&) const = default;
    };
    struct UnknownAuthProfile {
        std::string device_id;
        // The profile name that was looked for, not one that exists; the device is named so the
        // user can find the reference.
        std::string profile;
        bool operator==(const UnknownAuthProfile&) const = default;
    };
    struct InvalidDevice {
        std::string detail;
        bool operator==(const InvalidDevice&) const = default;
    };
    struct DuplicateDeviceId {
        std::string id;
        // Where the id was first defined; second_line is where it appears again. Both are printed
        // unchanged.
        std::size_t first_line;
        std::size_t second_line;
        bool operator==(const DuplicateDeviceId&) const = default;
    };
    struct InvalidApiSession {
        std::string detail;
        bool operator==(const InvalidApiSession&) const = default;
    };
    struct DuplicateApiSessionId {
        std::string id;
        bool operator==(const DuplicateApiSessionId&) const = default;
    };
    struct ApiSessionIdInUse {
        std::string id;
        bool operator==(const ApiSessionIdInUse&) const = default;
    };
    struct ApiSessionNotFound {
        std::string id;
        bool operator==(const ApiSessionNotFound&) const = default;
    };
    struct Io {
        std::filesystem::path path;
        // Lets a caller test the cause without reading the text. It does not appear in the
        // message.
        std::error_code code;
        std::string text;  // the system error's text as shown to the user
        bool operator==(const Io&) const = default;
    };
    struct DeviceIdInUse {
        std::string id;
        bool operator==(const DeviceIdInUse&) const = default;
    };
    struct DeviceNotFound {
        std::string id;
        bool operator==(const DeviceNotFound&) const = default;
    };
    struct AuthProfileExists {
        std::string name;
        bool operator==(const AuthProfileExists&) const = default;
    };
    struct AuthProfileNotFound {
        std::string name;
        bool operator==(const AuthProfileNotFound&) const = default;
    };
    struct AuthProfileInUse {
        std::string name;
        // The devices that still refer to the profile; the message lists them all.
        std::vector<std::string> device_ids;
        bool operator==(const AuthProfileInUse&) const = default;
    };
    struct UnknownJumpHost {
        std::string device_id;
        // The id that the device names as its jump host and that was not found.
        std::string jump_host;
        bool operator==(const UnknownJumpHost&) const = default;
    };
    struct JumpHostCycle {
        // Device ids in the order the jumps were followed; the message joins them with arrows.
        std::vector<std::string> chain;
        bool operator==(const JumpHostCycle&) const = default;
    };
    struct JumpChainTooDeep {
        // The limit that was exceeded, carried along so that the message can state it without
        // knowing where it is defined.
        std::size_t max_depth;
        // Begins with the device whose chain was followed, since the message takes its starting
        // device from the front.
        std::vector<std::string> chain;
        bool operator==(const JumpChainTooDeep&) const = default;
    };
    struct JumpHostInUse {
        // The device that serves as jump host; used_by holds the devices that connect through it.
        std::string device_id;
        std::vector<std::string> used_by;
        bool operator==(const JumpHostInUse&) const = default;
    };
    struct InvalidGroupPath {
        std::string path;
        bool operator==(const InvalidGroupPath&) const = default;
    };
    struct InlineTomlForm {
        // The top-level key written in a form the in-app editor cannot modify; the message tells
        // the user which table syntax to use instead.
        std::string key;
        bool operator==(const InlineTomlForm&) const = default;
    };
    struct UnsafeText {
        std::string what;  // "device id", "vendor of device 'r1'", ...
        std::string text;  // shown with the character escaped
        // The character that caused the refusal, in its original form, so its code point can be
        // printed although the text above is escaped.
        char32_t character;
        bool operator==(const UnsafeText&) const = default;
    };

    // Alternative i is variant InventoryErrorKind(i).
    using Payload =
        std::variant<TooLarge, NotFound, SymlinkNotAllowed, InlineSecret, Parse, UnknownAuthProfile,
                     InvalidDevice, DuplicateDeviceId, InvalidApiSession, DuplicateApiSessionId,
                     ApiSessionIdInUse, ApiSessionNotFound, Io, DeviceIdInUse, DeviceNotFound,
                     AuthProfileExists, AuthProfileNotFound, AuthProfileInUse, UnknownJumpHost, JumpHostCycle,
                     JumpChainTooDeep, JumpHostInUse, InvalidGroupPath, InlineTomlForm, UnsafeText>;

    // The constructor from a payload is private, so outside code makes new errors through these
    // functions. They take strings, paths and lists by value and move them in, so a caller can
    // hand over its own copy with std::move.
    static InventoryError too_large(std::uint64_t size, std::uint64_t limit);
    static InventoryError not_found(std::filesystem::path path);
    static InventoryError symlink_not_allowed(std::filesystem::path link, std::filesystem::path target);
    static InventoryError inline_secret(std::string source, std::size_t line, std::string pattern);
    static InventoryError parse(std::string source, std::size_t line, std::string detail);
    static InventoryError unknown_auth_profile(std::string device_id, std::string profile);
    static InventoryError invalid_device(std::string detail);
    // Both lines have the same type, so a swapped call compiles and merely reports them the wrong
    // way round.
    static InventoryError duplicate_device_id(std::string id, std::size_t first_line,
                                              std::size_t second_line);
    static InventoryError invalid_api_session(std::string detail);
    static InventoryError duplicate_api_session_id(std::string id);
    static InventoryError api_session_id_in_use(std::string id);
    static InventoryError api_session_not_found(std::string id);
    // The system error shown by its own text (std::error_code::message()).
    static InventoryError io(std::filesystem::path path, std::error_code code);
    // For failures that carry their own text (for example "too many temporary files exist").
    static InventoryError io(std::filesystem::path path, std::error_code code, std::string text);
    static InventoryError device_id_in_use(std::string id);
    static InventoryError device_not_found(std::string id);
    static InventoryError auth_profile_exists(std::string name);
    static InventoryError auth_profile_not_found(std::string name);
    static InventoryError auth_profile_in_use(std::string name, std::vector<std::string> device_ids);
    // The referring device comes first and the missing host second; both are plain strings, so the
    // compiler cannot tell them apart.
    static InventoryError unknown_jump_host(std::string device_id, std::string jump_host);
    static InventoryError jump_host_cycle(std::vector<std::string> chain);
    static InventoryError jump_chain_too_deep(std::size_t max_depth, std::vector<std::string> chain);
    static InventoryError jump_host_in_use(std::string device_id, std::vector<std::string> used_by);
    static InventoryError invalid_group_path(std::string path);
    static InventoryError inline_toml_form(std::string key);
    // `text` as given; the message escapes every control and line-separator
    // character in it.
    static InventoryError unsafe_text(std::string what, std::string_view text, char32_t character);

    // An error holding Io has index 12 and so gives InventoryErrorKind::io.
    InventoryErrorKind kind() const noexcept { return static_cast<InventoryErrorKind>(m_payload.index()); }
    // Returns a reference into this error, so it must not be kept after the error is gone. Use
    // std::get_if or std::visit to reach the details.
    const Payload& payload() const noexcept { return m_payload; }

    // The user-facing text. Paths are shown as UTF-8 with U+FFFD for bytes that
    // are not valid UTF-8.
    std::string message() const;

    // Equal means the same kind with every detail equal, not just the same message: two Io errors
    // with the same path and text but different codes differ.
    bool operator==(const InventoryError&) const = default;

private:
    // Private, so that no payload gets in around the factories; unsafe_text relies on this to have
    // its text escaped.
    explicit InventoryError(Payload payload) : m_payload(std::move(payload)) {}

    // The sole state of the error; kind() and message() are both worked out from it, so they
    // cannot disagree with the details.
    Payload m_payload;
};

}  // namespace corvane::core::inventory
