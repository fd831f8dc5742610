/*
 * Pins the exact text of each inventory error. Factory functions build an error holding a variant
 * and its fields, message() renders them, and the tests compare the result with a table whose row
 * order mirrors the InventoryErrorKind enum. Further cases cover empty lists, system error texts,
 * paths that are not valid UTF-8, and equality.
 */
#include "core/inventory/errors.hpp"

#include <gtest/gtest.h>

namespace corvane::core::inventory {
namespace {

using E = InventoryError;

// Pairs a built error with its full expected text; the list edge cases below use it too.
struct MessageCase {
    InventoryError error;
    std::string message;
};

// One row per variant, in declaration order.
const std::vector<MessageCase>& every_variant() {
    // The position of a row is checked against the numeric value of its kind, so a new variant
    // needs its row at the same place as in the enum. In the last row the id is shown with its
    // control characters escaped, the backslashes being literal, and the third factory argument
    // supplies the character named after it. That keeps the message itself on one line.
    static const std::vector<MessageCase> cases = {
        {E::too_large(5000000, 4194304), "inventory file too large: 5000000 bytes (max 4194304)"},
        {E::not_found("/home/u/.config/corvane/corvane.toml"),
         "inventory file not found: /home/u/.config/corvane/corvane.toml"},
        {E::symlink_not_allowed("/cfg/corvane.toml", "/etc/passwd"),
         "symlink not allowed: /cfg/corvane.toml -> /etc/passwd"},
        {E::inline_secret("/cfg/corvane.toml", 12, "password"),
         "inline secret-shaped value at /cfg/corvane.toml:12: matched pattern 'password'. Move secrets to a "
         "backend; "
         "see corvane.toml.example."},
        {E::parse("<inventory>", 3, "expected '='"), "TOML parse error at <inventory>:3: expected '='"},
        {E::unknown_auth_profile("core-sw1", "lab"),
         "device 'core-sw1' references unknown auth profile 'lab'"},
        {E::invalid_device("device 'r1' has port 0 (must be 1-65535)"),
         "invalid device definition: device 'r1' has port 0 (must be 1-65535)"},
        {E::duplicate_device_id("r1", 4, 19), "duplicate device id 'r1' (first at line 4, again at line 19)"},
        {E::invalid_api_session("api session 'nb' is generic but has no base_url"),
         "invalid api session definition: api session 'nb' is generic but has no base_url"},
        {E::duplicate_api_session_id("nb"), "duplicate api session id 'nb'"},
        {E::api_session_id_in_use("nb"), "api session id 'nb' is already in use"},
        {E::api_session_not_found("nb"), "api session 'nb' not found"},
        {E::io("/cfg/corvane.toml", std::make_error_code(std::errc::permission_denied)),
         "io error reading /cfg/corvane.toml: Permission denied"},
        {E::device_id_in_use("r1"), "device id 'r1' is already in use"},
        {E::device_not_found("r9"), "device 'r9' not found"},
        {E::auth_profile_exists("lab"), "auth profile 'lab' is already defined"},
        {E::auth_profile_not_found("lab"), "auth profile 'lab' not found"},
        {E::auth_profile_in_use("lab", {"r1", "r2", "sw3"}),
         "auth profile 'lab' is still referenced by device(s): r1, r2, sw3"},
        {E::unknown_jump_host("r1", "bastion"), "device 'r1' references unknown jump host 'bastion'"},
        {E::jump_host_cycle({"a", "b", "a"}), "jump-host cycle: a -> b -> a"},
        {E::jump_chain_too_deep(4, {"a", "b", "c", "d", "e", "f"}),
         "jump-host chain starting at device 'a' exceeds the maximum depth of 4: a -> b -> c -> d -> e -> f"},
        {E::jump_host_in_use("bastion", {"r1", "r2"}),
         "device 'bastion' is still used as a jump host by device(s): r1, r2"},
        {E::invalid_group_path(""), "invalid group path '': must be non-empty"},
        {E::inline_toml_form("device"),
         "top-level 'device' uses an inline TOML form the in-app editor cannot modify. Rewrite it using the "
         "standard "
         "[[device]] / [auth.<name>] table syntax to enable in-app edits."},
        {E::unsafe_text("device id", "r1\n## Policies\u2028x", U'\n'),
         "device id 'r1\\u000A## Policies\\u2028x' holds the control or line-separator character U+000A; "
         "ids, "
         "names, vendor tags, groups and tags must be one line of visible text"},
    };
    return cases;
}

// The loop catches a row that is missing or out of place in the middle, because every later kind
// is then off by one.
TEST(InventoryError, EveryVariantRendersItsTemplateInDeclarationOrder) {
    const auto& cases = every_variant();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].message);
    }
    // The loop cannot notice rows missing at the end, so the last row has to be the last kind. A
    // variant appended after unsafe_text needs its row and this line changed together.
    EXPECT_EQ(cases.back().error.kind(), InventoryErrorKind::unsafe_text) << "a variant has no row";
}

TEST(InventoryError, ListEdgeCases) {
    // The starting device of a chain is taken from the first list entry, so an empty chain shows
    // "?" in its place. Empty lists leave the message ending in a colon and a space, and a single
    // entry has no separator.
    const std::vector<MessageCase> cases = {
        {E::jump_chain_too_deep(4, {}),
         "jump-host chain starting at device '?' exceeds the maximum depth of 4: "},
        {E::jump_host_cycle({"r1", "r1"}), "jump-host cycle: r1 -> r1"},
        {E::auth_profile_in_use("lab", {"only"}),
         "auth profile 'lab' is still referenced by device(s): only"},
        {E::jump_host_in_use("j", {}), "device 'j' is still used as a jump host by device(s): "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(InventoryError, IoShowsTheSystemErrorTextOrItsOwnText) {
    // The code is built here from ENOENT and the generic category, the same kind of code that
    // make_error_code gives for std::errc. The expected wording comes from the platform's C
    // library.
    EXPECT_EQ(E::io("/x", std::error_code(ENOENT, std::generic_category())).message(),
              "io error reading /x: No such file or directory");
    // When a text is passed as the third argument it replaces the system's wording, here "Invalid
    // argument". An empty path is printed as nothing, which leaves the space before the colon.
    EXPECT_EQ(
        E::io("", std::make_error_code(std::errc::invalid_argument), "inventory path has no parent directory")
            .message(),
        "io error reading : inventory path has no parent directory");
}

TEST(InventoryError, PathsThatAreNotUtf8ShowReplacementCharacters) {
    // FF and FE can never occur in UTF-8, so each gives a replacement character of its own.
    EXPECT_EQ(E::not_found("/tmp/bad\xff\xfe.toml").message(),
              "inventory file not found: /tmp/bad\uFFFD\uFFFD.toml");
    // E2 82 is the start of a three-byte sequence cut short, and the two bytes together give one
    // replacement character. The valid é in the target is left alone.
    EXPECT_EQ(E::symlink_not_allowed("/a/\xe2\x82", "/b/\xc3\xa9").message(),
              "symlink not allowed: /a/\uFFFD -> /b/\u00e9");
}

TEST(InventoryError, ComparesByVariantAndFields) {
    EXPECT_EQ(E::device_not_found("r1"), E::device_not_found("r1"));
    EXPECT_NE(E::device_not_found("r1"), E::device_not_found("r2"));
    // Both errors carry the same single string, so this fails if only the fields are compared and
    // the variant is not.
    EXPECT_NE(E::device_not_found("r1"), E::device_id_in_use("r1"));
    const auto error = E::duplicate_device_id("r1", 2, 7);
    // std::get throws if the payload holds another alternative, so this also checks which struct
    // the factory stored. The two line numbers have the same type, and the checks below guard
    // against swapping them.
    const auto& payload = std::get<E::DuplicateDeviceId>(error.payload());
    EXPECT_EQ(payload.first_line, 2u);
    EXPECT_EQ(payload.second_line, 7u);
}

}  // namespace
}  // namespace corvane::core::inventory
