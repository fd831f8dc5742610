/*
 * Checks that inventory text in TOML becomes typed records with the right values and defaults, and
 * that bad input is refused with an exact message and line. Text goes through read_inventory_text;
 * the shared refusal rows and a set of valid documents are also parsed into a toml_edit::Document
 * and handed to records::read_inventory_document, which holds both readers to the same results.
 * Later tests turn to Vendor and SecretRef themselves: tags, equality, hashing, copying and the
 * JSON form. No state passes between tests, since the helpers build their strings anew on each
 * call.
 */
#include "core/inventory/types.hpp"

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/inventory/record_reader.hpp"
#include "core/testing/toml_oracle.hpp"
#include "testing/expected.hpp"
#include "toml_edit/document.hpp"

namespace corvane::core::inventory {
namespace {

using corvane::testing::Succeeds;
using ::testing::HasSubstr;

// The tail of the refusal for an unknown device key. Messages are compared in full, so a key added
// to Device, or a change in the order the reader lists them, has to be repeated here. The order is
// the reader's own and is not sorted.
constexpr std::string_view kDeviceKeyList =
    "one of `id`, `host`, `port`, `vendor`, `group`, `color`, `tags`, `auth`, `syntax_highlighting`, "
    "`quick_copy_paste`, `font_family`, `font_size`, `bold_color`, `allow_weak_crypto`, `netbox_id`, "
    "`jump_via`, "
    "`forward_agent`";

// One refused document and what the reader must say about it. The same row drives both tests of
// the suite, so nothing in it may depend on which reader runs.
struct RefusalCase {
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores, as GoogleTest demands.
    std::string name;
    std::string document;
    std::string message;
    std::size_t line;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RefusalCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

std::string device_table(std::string_view extra) {
    return "[[device]]\nid = \"r1\"\nhost = \"h\"\nvendor = \"junos\"\nauth = \"lab\"\n" + std::string(extra);
}

// The typed read's refusals: message and the line it points at (the key for
// an unknown key, the value for a bad value, the table for a missing key).
std::vector<RefusalCase> refusal_cases() {
    // Keeps the {} as a placeholder for the key. It is filled in by the lambda below and not by a
    // formatting call.
    const std::string device_unknown =
        std::string("unknown field `{}`, expected ") + std::string(kDeviceKeyList);
    auto unknown_device_key = [&](std::string_view key) {
        // A copy for each call, because replace edits in place and the shared text must still have
        // its {} for the next key.
        std::string m = device_unknown;
        return m.replace(m.find("{}"), 2, key);
    };
    return {
        {"unknown_top_level_key", "\n\nversion = 2\n",
         "unknown field `version`, expected one of `device`, `auth`, `groups`, `api_session`", 3},
        // A key is where it is first written: here the header of a sub-table.
        {"unknown_key_named_by_a_sub_table_first", "[m.n.o]\n[m]\nk = 4\n",
         "unknown field `m`, expected one of `device`, `auth`, `groups`, `api_session`", 1},
        {"unknown_device_key", device_table("Port = 22\n"), unknown_device_key("Port"), 6},
        {"unknown_device_key_hostname", device_table("hostname = \"x\"\n"), unknown_device_key("hostname"),
         6},
        {"port_too_large", device_table("port = 65536\n"), "invalid value: integer `65536`, expected u16", 6},
        {"port_negative", device_table("port = -1\n"), "invalid value: integer `-1`, expected u16", 6},
        {"port_as_text_is_not_quoted", device_table("port = \"hunter2\"\n"),
         "invalid type: string at `device[0].port`, expected u16", 6},
        {"port_as_float", device_table("port = 22.5\n"), "invalid type: floating point `22.5`, expected u16",
         6},
        {"port_as_whole_float", device_table("port = 1e3\n"),
         "invalid type: floating point `1000.0`, expected u16", 6},
        {"port_as_tiny_float", device_table("port = 1e-7\n"),
         "invalid type: floating point `0.0000001`, expected u16", 6},
        {"port_as_nan", device_table("port = nan\n"), "invalid type: floating point `NaN`, expected u16", 6},
        {"font_size_too_large", device_table("font_size = 70000\n"),
         "invalid value: integer `70000`, expected u16", 6},
        {"vendor_as_integer", "[[device]]\nvendor = 5\n", "invalid type: integer `5`, expected a string", 2},
        {"bold_color_as_colour", device_table("bold_color = \"#ffffff\"\n"),
         "invalid type: string at `device[0].bold_color`, expected a boolean", 6},
        {"netbox_id_as_integer", device_table("netbox_id = 17\n"),
         "invalid type: integer `17`, expected a string", 6},
        {"tag_not_text", device_table("tags = [\"a\", true]\n"),
         "invalid type: boolean `true`, expected a string", 6},
        {"date_where_text_expected", device_table("group = 1979-05-27\n"),
         "invalid type: datetime, expected a string", 6},
        {"single_device_table", "[device]\nid = \"r1\"\n", "invalid type: map, expected a sequence", 1},
        {"auth_as_array", "auth = []\n", "invalid type: sequence, expected a map", 1},
        {"groups_as_text", "groups = \"core\"\n", "invalid type: string at `groups`, expected a sequence", 1},
        {"device_element_not_a_table", "device = [1]\n", "invalid type: integer `1`, expected struct Device",
         1},
        {"device_positional_form", "device = [[\"r1\", \"h\"]]\n",
         "invalid type: sequence, expected struct Device", 1},
        {"profile_not_a_table", "[auth]\nlab = \"x\"\n",
         "invalid type: string at `auth.lab`, expected struct AuthProfile", 2},
        {"missing_id_and_auth", "\n[[device]]\nhost = \"h\"\nvendor = \"v\"\n", "missing field `id`", 2},
        {"missing_vendor_and_auth", "[[device]]\nid = \"r1\"\nhost = \"h\"\n", "missing field `vendor`", 1},
        // "port" sorts before "zz", and "color" before "zone".
        {"first_key_in_byte_order_wins", device_table("zz = 1\nport = \"22\"\n"),
         "invalid type: string at `device[0].port`, expected u16", 7},
        {"value_fault_before_unknown_key", device_table("zone = 1\ncolor = 3\n"),
         "invalid type: integer `3`, expected a string", 7},
        {"two_unknown_keys", device_table("zz = 1\nyy = 2\n"), unknown_device_key("yy"), 7},
        {"unknown_key_before_missing_key", "[[device]]\nzz = 1\n", unknown_device_key("zz"), 2},
        {"second_device_fails", device_table("") + device_table("port = 0.0\n"),
         "invalid type: floating point `0.0`, expected u16", 11},
        {"profile_without_secret", "[auth.lab]\nusername = \"u\"\n", "missing field `secret`", 1},
        {"profile_password_key", "[auth.lab]\npassword = 5\n",
         "unknown field `password`, expected `username` or `secret`", 2},
        {"profile_username_not_text", "[auth.lab]\nusername = 1\n",
         "invalid type: integer `1`, expected a string", 2},
        {"secret_not_a_table", "[auth.lab]\nusername = \"u\"\nsecret = 5\n",
         "invalid type: integer `5`, expected internally tagged enum SecretRef", 3},
        {"secret_without_backend", "[auth.lab]\nusername = \"u\"\nsecret = { key = \"k\" }\n",
         "missing field `backend`", 3},
        {"secret_backend_capitalised", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"Keyring\" }\n",
         "unknown variant `Keyring`, expected one of `keyring`, `ssh_agent`, `op`, `env`, `ssh_key`, "
         "`encrypted_file`, `prompt`",
         3},
        {"secret_backend_number", "[auth.lab]\nusername = \"u\"\nsecret = { backend = 3 }\n",
         "invalid type: integer `3`, expected variant identifier", 3},
        {"keyring_without_key", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"keyring\" }\n",
         "missing field `key`", 3},
        {"op_without_reference", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"op\" }\n",
         "missing field `reference`", 3},
        {"env_without_var", "[auth.lab]\nusername = \"u\"\n[auth.lab.secret]\nbackend = \"env\"\n",
         "missing field `var`", 3},
        {"ssh_key_without_path", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"ssh_key\" }\n",
         "missing field `path`", 3},
        {"encrypted_file_without_path",
         "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"encrypted_file\" }\n", "missing field `path`",
         3},
        {"key_not_text", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"keyring\", key = true }\n",
         "invalid type: boolean `true`, expected a string", 3},
        {"path_not_text", "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"ssh_key\", path = 1 }\n",
         "invalid type: integer `1`, expected path string", 3},
        {"nested_passphrase_fault",
         "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"ssh_key\", path = \"k\", passphrase = { "
         "backend = "
         "\"env\" } }\n",
         "missing field `var`", 3},
        {"api_session_unknown_key", "[[api_session]]\nurl = \"x\"\n",
         "unknown field `url`, expected one of `id`, `name`, `vendor`, `kind`, `host`, `console_id`, "
         "`base_url`, "
         "`group`, `color`, `tags`, `auth`, `secret`, `pinned_cert_sha256`",
         2},
        {"api_session_missing_kind", "[[api_session]]\nid = \"a\"\nname = \"n\"\nvendor = \"v\"\n",
         "missing field `kind`", 1},
        {"api_session_unknown_kind", "[[api_session]]\nkind = \"cloud\"\n",
         "unknown variant `cloud`, expected one of `site_manager`, `network_local`, `connector_proxy`, "
         "`generic`",
         2},
        {"api_session_kind_not_text", "[[api_session]]\nkind = 5\n", "wanted string or table", 2},
        {"api_session_kind_as_array", "[[api_session]]\nkind = [\"generic\"]\n", "wanted string or table", 2},
        {"auth_scheme_without_scheme", "[[api_session]]\nauth = { header = \"X\" }\n",
         "missing field `scheme`", 2},
        {"auth_scheme_unknown", "[[api_session]]\nauth = { scheme = \"oauth\" }\n",
         "unknown variant `oauth`, expected one of `none`, `api_key`, `bearer`, `basic`, `login_credentials`",
         2},
        {"basic_without_username", "[[api_session]]\nauth = { scheme = \"basic\" }\n",
         "missing field `username`", 2},
        {"auth_scheme_as_text", "[[api_session]]\nauth = \"s3cr3t\"\n",
         "invalid type: string at `api_session[0].auth`, expected internally tagged enum AuthScheme", 2},
        {"syntax_error", "a = 1\nb = \n", "Error while parsing key-value pair: expected value, saw '\\n'", 2},
        {"repeated_key", "[[device]]\nid = \"a\"\nid = \"b\"\n",
         "Error while parsing key-value pair: cannot redefine existing string 'id'", 3},
        {"number_out_of_range_is_not_quoted", "port = 123456789012345678901234\n",
         "Error while parsing decimal integer: value is not representable in 64 bits", 1},
    };
}

// Holds nothing of its own; it exists so that two TEST_P bodies can run over one set of rows, once
// for each reader.
class RecordRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RecordRefusals, MessageAndLine) {
    const auto& c = GetParam();
    const auto r = read_inventory_text(c.document);
    // Must stop the test here, since error() may only be read when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().line(), c.line);
}

// The load reads our own document instead of toml++'s table: past the
// syntax (where each parser words its own faults), every refusal is the same
// text at the same line.
TEST_P(RecordRefusals, OurDocumentIsRefusedAlike) {
    const auto& c = GetParam();
    auto doc = toml_edit::Document::parse(c.document);
    // A row that fails in our own parser has no document to read on. All that is asked then is
    // that the other reader refuses the text as well; the wording and line of our parser's fault
    // are not compared.
    if (!doc) {
        EXPECT_FALSE(read_inventory_text(c.document).has_value());
        return;
    }
    const auto r = records::read_inventory_document(*doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().line(), c.line);
}

// ValuesIn copies the rows, so the temporary vector may go away. The lambda replaces GoogleTest's
// running index with the row's name, which keeps a test's name stable when rows are inserted above
// it.
INSTANTIATE_TEST_SUITE_P(Toml, RecordRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& row) { return row.param.name; });

// No top-level key is required: text without any gives the same value as a default-built
// InventoryFile, not a refusal.
TEST(Records, EmptyDocumentIsAnEmptyInventory) {
    const auto r = read_inventory_text("");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, InventoryFile{});
}

TEST(Records, AbsentKeysTakeTheirDefaults) {
    const auto r = read_inventory_text(device_table(""));
    ASSERT_THAT(r, Succeeds());
    // Only the four keys in the text are set, and the whole struct is compared below, so a field
    // whose default in the reader differs from its default in Device makes the test fail.
    Device expected;
    expected.id = "r1";
    expected.host = "h";
    expected.vendor = Vendor(Vendor::Kind::junos);
    expected.auth = "lab";
    EXPECT_EQ(r->device.at(0), expected);
    // Spelled out as a number because the comparison above would still pass if the default port
    // changed in Device and in the reader alike.
    EXPECT_EQ(r->device[0].port, 22);
    // An absent key stays unset and does not turn into false, so a device that says nothing can be
    // told from one that says no.
    EXPECT_FALSE(r->device[0].allow_weak_crypto.has_value());
}

// device_table brings id, host, vendor and auth, and the text here the other thirteen, which
// together make up the seventeen names in kDeviceKeyList. A new key belongs in both places.
TEST(Records, EveryDeviceKeyIsRead) {
    const auto r = read_inventory_text(device_table(R"(port = 0x16
group = "dc1/core"
color = "#a1b2c3"
tags = ["core", "edge"]
syntax_highlighting = true
quick_copy_paste = false
font_family = ""
font_size = 0
bold_color = true
allow_weak_crypto = false
netbox_id = "17"
jump_via = "bastion"
forward_agent = true
)"));
    ASSERT_THAT(r, Succeeds());
    const Device& d = r->device.at(0);
    // Written as 0x16 in the text, which is 16 + 6 = 22: integers may be in hexadecimal.
    EXPECT_EQ(d.port, 22);
    EXPECT_EQ(d.group, "dc1/core");
    EXPECT_EQ(d.color, "#a1b2c3");
    EXPECT_EQ(d.tags, (std::vector<std::string>{"core", "edge"}));
    EXPECT_EQ(d.syntax_highlighting, true);
    EXPECT_EQ(d.quick_copy_paste, false);
    // Empty text and the zero below it are accepted as given values; the reader sets no lower
    // limit on either key.
    EXPECT_EQ(d.font_family, "");
    EXPECT_EQ(d.font_size, 0);
    EXPECT_EQ(d.bold_color, true);
    // The field is an optional, and an unset one does not equal false, so this passes only if the
    // written false was kept.
    EXPECT_EQ(d.allow_weak_crypto, false);
    EXPECT_EQ(d.netbox_id, "17");
    EXPECT_EQ(d.jump_via, "bastion");
    EXPECT_EQ(d.forward_agent, true);
}

// Documents the two readers could see differently: key order, inline and
// array forms, dotted and implicit tables, nested secrets, escapes.
TEST(Records, OurDocumentReadsAsTomlppReadsIt) {
    const std::vector<std::string> documents{
        "",
        device_table("port = 0x16\ntags = [\"b\", 'a', \"\"\"c\"\"\"]\nfont_size = 1_2\n"),
        "[auth.zeta]\nusername = \"z\"\nsecret = { backend = \"prompt\" }\n[auth.\"Zulu\"]\nusername = "
        "\"Z\"\nsecret.backend = \"keyring\"\nsecret.key = \"k\\u00e9\"\n[auth.alpha]\nusername = "
        "\"a\"\n[auth.alpha.secret]\nbackend = \"ssh_key\"\npath = \"~/.ssh/id\"\npassphrase = { backend = "
        "\"env\", var = \"P\" }\n",
        "auth = { lab = { username = \"u\", secret = { backend = \"prompt\" } } }\ndevice = [{ id = \"r1\", "
        "host = \"h\", vendor = \"junos\", auth = \"lab\" }]\n",
        "groups = [\"dc1\", \"dc1/core\"]\n[[api_session]]\nid = \"nb\"\nname = \"NetBox\"\nvendor = "
        "\"netbox\"\nkind = \"generic\"\nbase_url = \"https://nb\"\nauth = { scheme = \"basic\", username = "
        "\"u\" }\nsecret = { backend = \"op\", reference = \"op://v/i\" }\n",
    };
    for (const auto& text : documents) {
        // Adds the document to any failure message, since all of them run through the same
        // assertions.
        SCOPED_TRACE(text);
        auto doc = toml_edit::Document::parse(text);
        ASSERT_TRUE(doc.has_value());
        // The toml++ reading serves as the expected value, so it has to succeed before it is
        // compared. A document that both readers refuse would fail here and belongs among the
        // refusal rows.
        const auto expected = read_inventory_text(text);
        ASSERT_THAT(expected, Succeeds());
        const auto ours = records::read_inventory_document(*doc);
        ASSERT_THAT(ours, Succeeds());
        EXPECT_EQ(*ours, *expected);
    }
}

// An edit can leave tables with no text (an emptied array of tables, a new
// empty table): a reader of the rendered file never sees them, so neither
// does the read of the document.
TEST(Records, WhatHasNoTextIsNotRead) {
    auto doc = toml_edit::Document::parse(device_table(""));
    ASSERT_TRUE(doc.has_value());
    // A handle into the document and not a copy: the erase below changes what doc holds, as the
    // final comparison shows.
    auto devices = doc->root().get("device")->as_array_of_tables();
    ASSERT_TRUE(devices.has_value());
    ASSERT_TRUE(devices->erase(0).has_value());
    // Neither this name nor `other` is a known top-level key. Were the reader to look at them, it
    // would refuse the document with an unknown field, so a successful read proves they were
    // passed over.
    ASSERT_TRUE(doc->root().insert_table("unknown").has_value());
    ASSERT_TRUE(doc->root().insert_array_of_tables("other").has_value());
    const auto ours = records::read_inventory_document(*doc);
    ASSERT_THAT(ours, Succeeds());
    // The erased device was the only one, so the empty array left behind must count the same as no
    // `device` key at all.
    EXPECT_EQ(*ours, InventoryFile{});
    EXPECT_THAT(read_inventory_text(doc->render()), Succeeds());
}

// Both texts describe one profile and one device, and whole inventories are compared. An inline
// array of tables is a valid way to write `device`; the refused form among the rows is an array of
// bare values.
TEST(Records, InlineFormsReadLikeTables) {
    const auto tables = read_inventory_text(R"(
[auth.lab]
username = "u"
secret = { backend = "prompt" }
[[device]]
id = "r1"
host = "h"
vendor = "junos"
auth = "lab"
)");
    const auto inline_forms = read_inventory_text(R"(
auth = { lab = { username = "u", secret = { backend = "prompt" } } }
device = [{ id = "r1", host = "h", vendor = "junos", auth = "lab" }]
)");
    ASSERT_TRUE(tables.has_value());
    ASSERT_TRUE(inline_forms.has_value());
    EXPECT_EQ(*tables, *inline_forms);
}

TEST(Records, ProfilesAreHeldInByteOrderOfTheirNames) {
    const auto r = read_inventory_text(R"(
[auth.zeta]
username = "z"
secret = { backend = "prompt" }
[auth."Zulu"]
username = "Z"
secret = { backend = "prompt" }
[auth.alpha]
username = "a"
secret = { backend = "prompt" }
)");
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> names;
    for (const auto& [name, profile] : r->auth) names.push_back(name);
    // Written as zeta, Zulu, alpha. Upper case sorts first because Z is byte 0x5A and a is 0x61,
    // so neither the order in the file nor a caseless order would pass.
    EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "alpha", "zeta"}));
}

// Session a gives only the four keys it needs, while b and c each choose a scheme. A session may
// go without a secret, whereas a profile under `auth` without one is refused.
TEST(Records, ApiSessionDefaultsAndSchemes) {
    const auto r = read_inventory_text(R"(
[[api_session]]
id = "a"
name = "A"
vendor = "unifi"
kind = "network_local"

[[api_session]]
id = "b"
name = "B"
vendor = "unifi"
kind = "generic"
auth = { scheme = "api_key", header = "Authorization", value_prefix = "Token ", note = "ignored" }
secret = { backend = "env", var = "B" }
pinned_cert_sha256 = "ab12"

[[api_session]]
id = "c"
name = "C"
vendor = "unifi"
kind = "site_manager"
auth = { scheme = "login_credentials", username = "admin" }
)");
    ASSERT_THAT(r, Succeeds());
    ASSERT_EQ(r->api_session.size(), 3u);
    EXPECT_EQ(r->api_session[0].auth, default_auth_scheme());
    // Names the header outright, because the line above would hold whatever default_auth_scheme
    // returned. std::get throws if the default ever becomes another scheme.
    EXPECT_EQ(std::get<scheme::ApiKey>(r->api_session[0].auth.value).header, "X-API-KEY");
    EXPECT_EQ(r->api_session[0].kind, ApiEndpointKind::network_local);
    EXPECT_FALSE(r->api_session[0].secret.has_value());
    // The blank at the end of "Token " must survive. The `note` key is dropped without complaint
    // inside the scheme's table, although an unknown key directly in the session is refused.
    EXPECT_EQ(r->api_session[1].auth, (AuthScheme{scheme::ApiKey{"Authorization", "Token "}}));
    EXPECT_EQ(r->api_session[1].secret, SecretRef(secret::Env{"B"}));
    EXPECT_EQ(r->api_session[2].auth.scheme_name(), "login_credentials");
    EXPECT_EQ(r->api_session[2].auth, (AuthScheme{scheme::LoginCredentials{"admin"}}));
}

TEST(Records, VendorFromTag) {
    using K = Vendor::Kind;
    // The last column is the tag handed back. Matching is exact, so a capital or a leading blank
    // gives `other` with the text kept as written. Two rows are easy to misread: cisco_nxos is an
    // alias and comes back as nxos, and empty text is `other`, not `unknown`.
    const std::vector<std::tuple<std::string, K, std::string>> cases = {
        {"junos", K::junos, "junos"},
        {"cisco_ios", K::cisco_ios, "cisco_ios"},
        {"cisco_ios_xe", K::cisco_ios_xe, "cisco_ios_xe"},
        {"cisco_ios_xr", K::cisco_ios_xr, "cisco_ios_xr"},
        {"nxos", K::nxos, "nxos"},
        {"cisco_nxos", K::nxos, "nxos"},
        {"arista_eos", K::arista_eos, "arista_eos"},
        {"pan_os", K::pan_os, "pan_os"},
        {"unifi", K::unifi, "unifi"},
        {"linux", K::linux, "linux"},
        {"local_shell", K::local_shell, "local_shell"},
        {"unknown", K::unknown, "unknown"},
        {"Junos", K::other, "Junos"},
        {" junos", K::other, " junos"},
        {"", K::other, ""},
        {"mikrotik", K::other, "mikrotik"},
    };
    for (const auto& [text, kind, tag] : cases) {
        SCOPED_TRACE(text);
        const Vendor v = Vendor::from_tag(text);
        EXPECT_EQ(v.kind(), kind);
        EXPECT_EQ(v.tag(), tag);
    }
}

TEST(Records, VendorsCompareAndHashByValue) {
    EXPECT_EQ(Vendor::from_tag("cisco_nxos"), Vendor::from_tag("nxos"));
    // The second tag is joined at run time, so the two are equal only if their text is compared
    // and not the address of a literal.
    EXPECT_EQ(Vendor::from_tag("mikrotik"), Vendor::from_tag(std::string("mikro") + "tik"));
    EXPECT_NE(Vendor::from_tag("mikrotik"), Vendor::from_tag("Mikrotik"));
    // Kind `unknown` and kind `other` with empty text are different vendors, so neither may stand
    // in for the other.
    EXPECT_NE(Vendor::from_tag("unknown"), Vendor::from_tag(""));
    std::unordered_set<Vendor> set{Vendor::from_tag("nxos"), Vendor::from_tag("cisco_nxos"),
                                   Vendor::from_tag("x"), Vendor::from_tag("x")};
    // Four entries fall into two: nxos with its alias, and the two x. This needs equal vendors to
    // have equal hashes, as an unordered set requires.
    EXPECT_EQ(set.size(), 2u);
}

TEST(Records, SecretReferenceForms) {
    // Wraps the inline table in a profile named p, so the reference passes through the full text
    // reader and not only through SecretRef.
    auto secret_of = [](std::string_view inline_table) {
        const auto r =
            read_inventory_text("[auth.p]\nusername = \"u\"\nsecret = " + std::string(inline_table) + "\n");
        // An ASSERT macro would not compile here, as it returns without a value and this lambda
        // returns a SecretRef. After a failed read the caller gets a default SecretRef and the
        // later checks still run.
        EXPECT_THAT(r, Succeeds());
        return r ? r->auth.at("p").secret : SecretRef();
    };
    EXPECT_EQ(secret_of("{ backend = \"ssh_agent\" }"), SecretRef(secret::SshAgent{}));
    EXPECT_EQ(secret_of("{ backend = \"ssh_agent\", public_key_fingerprint = \"SHA256:x\" }"),
              SecretRef(secret::SshAgent{"SHA256:x"}));
    // The tag may follow the fields, unknown keys are dropped, and prompt ignores the rest.
    EXPECT_EQ(secret_of("{ key = \"k\", note = \"n\", backend = \"keyring\" }"),
              SecretRef(secret::Keyring{"k"}));
    // The number 5 would be refused as a key for keyring. It passes here because the backend
    // decides which fields are looked at.
    EXPECT_EQ(secret_of("{ backend = \"prompt\", key = 5 }"), SecretRef(secret::Prompt{}));
    EXPECT_EQ(secret_of("{ backend = \"op\", reference = \"op://v/i/f\" }"),
              SecretRef(secret::Op{"op://v/i/f"}));
    EXPECT_EQ(secret_of("{ backend = \"encrypted_file\", path = \"~/s.age\" }"),
              SecretRef(secret::EncryptedFile{"~/s.age"}));
    const SecretRef key = secret_of(
        "{ backend = \"ssh_key\", path = \"~/.ssh/id\", passphrase = { backend = \"keyring\", key = \"pp\" } "
        "}");
    EXPECT_EQ(key, SecretRef(secret::SshKey("~/.ssh/id", SecretRef(secret::Keyring{"pp"}))));
    EXPECT_EQ(key.backend_name(), "ssh_key");
    // Nested references are accepted whatever their kind; only using them refuses.
    EXPECT_EQ(secret_of("{ backend = \"ssh_key\", path = \"a\", passphrase = { backend = \"prompt\" } }"),
              SecretRef(secret::SshKey("a", SecretRef(secret::Prompt{}))));
}

TEST(Records, SecretReferenceNestingIsBounded) {
    std::string json = R"({"backend":"env","var":"x"})";
    // Each round wraps the previous text as the passphrase of a new ssh_key, giving forty keys
    // around one env reference. The test shows that this depth is refused, but does not fix the
    // exact limit.
    for (int i = 0; i < 40; ++i) json = R"({"backend":"ssh_key","path":"k","passphrase":)" + json + "}";
    const auto r = SecretRef::read_json(nlohmann::json::parse(json));
    ASSERT_FALSE(r.has_value());
    // A JSON refusal is plain text without a line number, unlike the error of the TOML reader.
    // Only part of it is compared, so the rest of the wording may change.
    EXPECT_THAT(r.error(), HasSubstr("nested passphrase references"));
}

TEST(Records, SecretReferenceEquality) {
    using secret::EncryptedFile;
    using secret::SshKey;
    struct Case {
        SecretRef a, b;
        bool equal;
    };
    // Paths are compared by their parts: doubled slashes, a slash at the end and a dot in the
    // middle make no difference. A leading dot, a `..`, a tilde and the root slash do count, so
    // a/../id is not id. The rule also holds for keys nested in a passphrase.
    const std::vector<Case> cases = {
        {SshKey("/home/u//.ssh/id"), SshKey("/home/u/.ssh/id"), true},
        {SshKey("/home/u/.ssh/id/"), SshKey("/home/u/.ssh/id"), true},
        {SshKey("/home/u/./.ssh/id"), SshKey("/home/u/.ssh/id"), true},
        {SshKey("./id"), SshKey("id"), false},
        {SshKey("/id"), SshKey("id"), false},
        {SshKey("a/../id"), SshKey("id"), false},
        {SshKey("~/.ssh/id"), SshKey("/home/u/.ssh/id"), false},
        {SshKey("k", SecretRef(secret::Env{"P"})), SshKey("k"), false},
        {SshKey("k", SecretRef(secret::Env{"P"})), SshKey("k//", SecretRef(secret::Env{"P"})), true},
        {SshKey("k", SecretRef(SshKey("a/"))), SshKey("k", SecretRef(SshKey("a"))), true},
        {EncryptedFile{"x"}, SshKey("x"), false},
        {secret::SshAgent{}, secret::SshAgent{"fp"}, false},
        {secret::Keyring{"K"}, secret::Keyring{"k"}, false},
        {secret::Prompt{}, secret::Prompt{}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
        // Equal references must hash alike or they would be lost in hashed containers. Unequal
        // ones may share a hash, so nothing is asked of them.
        if (cases[i].equal) {
            EXPECT_EQ(cases[i].a.hash(), cases[i].b.hash());
        }
    }
}

TEST(Records, SecretReferenceCopiesAreDeep) {
    SecretRef original(secret::SshKey("k", SecretRef(secret::Env{"P"})));
    SecretRef copy = original;
    // Writes through the copy into its nested passphrase. If copying shared that inner reference,
    // the original would change from P to Q as well.
    std::get<secret::Env>(std::get<secret::SshKey>(copy.value()).passphrase->value()).var = "Q";
    // Compared with a freshly built value, since a comparison with the copy alone could not tell
    // which of the two had changed.
    EXPECT_EQ(original, SecretRef(secret::SshKey("k", SecretRef(secret::Env{"P"}))));
    EXPECT_NE(original, copy);
}

TEST(Records, SecretReferenceJsonForm) {
    auto read = [](std::string_view json) { return SecretRef::read_json(nlohmann::json::parse(json)); };
    // For an optional field null means the same as leaving it out. For a required one, such as
    // `key` of keyring below, it is a type fault and not a missing field.
    EXPECT_EQ(read(R"({"backend":"ssh_agent","public_key_fingerprint":null})"),
              SecretRef(secret::SshAgent{}));
    EXPECT_EQ(read(R"({"path":"k","backend":"ssh_key","passphrase":null})"), SecretRef(secret::SshKey("k")));
    EXPECT_EQ(read(R"({"backend":"keyring","key":null})").error(), "invalid type: null, expected a string");
    EXPECT_EQ(read(R"({"backend":"keyring","key":"p@ss"})").value(), SecretRef(secret::Keyring{"p@ss"}));
    EXPECT_EQ(read(R"(["keyring","k"])").error(),
              "invalid type: sequence, expected internally tagged enum SecretRef");
    // The text itself is left out of the message, and no path is given either, because the
    // reference stands alone here. Read from TOML, the same fault names its place, as in
    // `auth.lab`.
    EXPECT_EQ(read(R"("hunter2")").error(),
              "invalid type: string, expected internally tagged enum SecretRef");
    // The tag must match in case. Unlike text in the wrong place, an unknown tag is quoted back,
    // here as `KEYRING`.
    EXPECT_EQ(read(R"({"backend":"KEYRING"})").error(),
              "unknown variant `KEYRING`, expected one of `keyring`, `ssh_agent`, `op`, `env`, `ssh_key`, "
              "`encrypted_file`, `prompt`");
    EXPECT_EQ(read(R"({"backend":"env","var":7})").error(), "invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace corvane::core::inventory
