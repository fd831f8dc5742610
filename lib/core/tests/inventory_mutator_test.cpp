/*
 * Checks the inventory mutator, which edits a TOML document in place, by comparing rendered text,
 * refusal messages and the records read back. The tests mostly start from a fresh parse of one
 * hand-formatted sample, apply an edit, then look at the lines that changed or at the text as a
 * whole. The later tests compare two routes to the same result: validation inside a
 * RevalidationScope against validation of the whole text, and add_devices against adding devices
 * one at a time. Those tests also read the records handed over by take_revalidated, which is state
 * shared between runs and so has to be emptied after a reference run.
 */
#include <functional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "core/testing/toml_oracle.hpp"
#include "core/try.hpp"
#include "testing/expected.hpp"
#include "testing/line_changes.hpp"

namespace corvane::core::inventory {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::line_changes;
using corvane::testing::Succeeds;
using ::testing::ElementsAre;
using toml_edit::Document;
namespace m = mutator;

// ASSERT macros need a function returning void, and this one returns the document, so a parse
// error is recorded with ADD_FAILURE and its message shows up in the test that called.
Document parse(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) ADD_FAILURE() << doc.error().message();
    return std::move(*doc);
}

// Fills in just the four keys the tests need for a valid device. The host, vendor and default
// profile equal those of edge1 in the sample, so device("edge1") differs from the sample's edge1
// by its missing group alone; tests that update edge1 count on that.
Device device(std::string id, std::string auth = "lab") {
    Device d;
    d.id = std::move(id);
    d.host = "192.0.2.1";
    d.vendor = Vendor::from_tag("junos");
    d.auth = std::move(auth);
    return d;
}

// A file the way people write them: comments everywhere, odd spacing, quoting.
constexpr std::string_view hand_written = R"(# lab inventory -- keep tidy
groups = [ "dc1/row-a",   # racks
  "dc1/row-b" ]

[auth.lab]   # shared lab login
username    = 'netops'
secret = { backend = "keyring", key = "lab" }

[auth.core]
username = "admin"
secret   = {backend="ssh_agent"}

# the edge routers
[[device]]
id   = "edge1"    # primary
host = "192.0.2.1"
vendor = "junos"
group = "dc1/row-a"
auth = "lab"

[[device]]
  id = 'edge2'
  host = "192.0.2.2"
  vendor = "cisco_nxos"
  group = "dc1/row-a/top"
  auth = "core"
  jump_via = "edge1"

# end of devices
)";

// Compares whole rendered tables, so both the order of the keys and the absence of unset ones are
// fixed by the expected strings. A flag set to false still counts as set and is written, as
// allow_weak_crypto shows.
TEST(InventoryWriters, DeviceTablesKeepKeyOrderAndLeaveOutDefaults) {
    struct Case {
        const char* name;
        std::function<void(Device&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"defaults only", [](Device&) {},
         "[[device]]\nid = \"d\"\nhost = \"192.0.2.1\"\nvendor = \"junos\"\nauth = \"lab\"\n"},
        {"port, tags and a false flag",
         [](Device& d) {
             // Assigned in a different order from the one expected in the text: port has to come
             // out between host and vendor, and color and tags between vendor and auth.
             d.port = 2222;
             d.tags = {"core", "lab"};
             d.color = "#ff0000";
             d.allow_weak_crypto = false;
         },
         "[[device]]\nid = \"d\"\nhost = \"192.0.2.1\"\nport = 2222\nvendor = \"junos\"\ncolor = "
         "\"#ff0000\"\n"
         "tags = [\"core\", \"lab\"]\nauth = \"lab\"\nallow_weak_crypto = false\n"},
        {"nxos read as cisco_nxos", [](Device& d) { d.vendor = Vendor::from_tag("cisco_nxos"); },
         "[[device]]\nid = \"d\"\nhost = \"192.0.2.1\"\nvendor = \"nxos\"\nauth = \"lab\"\n"},
        {"free-text vendor kept as typed", [](Device& d) { d.vendor = Vendor::from_tag("MikroTik"); },
         "[[device]]\nid = \"d\"\nhost = \"192.0.2.1\"\nvendor = \"MikroTik\"\nauth = \"lab\"\n"},
        {"every optional key",
         [](Device& d) {
             // Together with the port and tags case this pins the rest of the order: group goes
             // before auth, and the display, netbox_id, jump_via and forward_agent keys follow
             // auth.
             d.group = "a/b";
             d.syntax_highlighting = true;
             d.quick_copy_paste = false;
             d.font_family = "Mono";
             d.font_size = 13;
             d.bold_color = true;
             d.netbox_id = "42";
             d.jump_via = "j";
             d.forward_agent = true;
         },
         "[[device]]\nid = \"d\"\nhost = \"192.0.2.1\"\nvendor = \"junos\"\ngroup = \"a/b\"\nauth = \"lab\"\n"
         "syntax_highlighting = true\nquick_copy_paste = false\nfont_family = \"Mono\"\nfont_size = 13\n"
         "bold_color = true\nnetbox_id = \"42\"\njump_via = \"j\"\nforward_agent = true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d = device("d");
        c.change(d);
        Document doc;
        // The table goes into an otherwise empty document, so the render below holds the device's
        // own text and nothing else.
        ASSERT_TRUE(doc.root().insert_array_of_tables("device")->push_back(m::build_device_table(d)));
        EXPECT_EQ(doc.render(), c.expected);
        // What is written reads back as the same record.
        auto back = read_inventory_text(doc.render());
        // This text defines no [auth.lab], and one case jumps through an undeclared "j", so it is
        // read with read_inventory_text. parse_and_validate, used by later tests, is for files
        // whose references resolve.
        ASSERT_THAT(back, Succeeds());
        Device expected = d;
        // The file holds the vendor's tag, not the name it was built from: a device given
        // "cisco_nxos" is written as "nxos". Rebuilding the vendor from its tag makes the
        // comparison match what the reader can know.
        expected.vendor = Vendor::from_tag(d.vendor.tag());
        EXPECT_EQ(back->device.at(0), expected);
    }
}

// Covers the values written as inline tables, where optional parts have to vanish when unset: the
// fingerprint of an ssh agent, the value_prefix of an API key, the secret and the pin of a
// session.
TEST(InventoryWriters, SecretReferencesAndApiSessions) {
    const auto inline_text = [](const SecretRef& ref) {
        return toml_edit::format_value(m::build_secret_inline(ref));
    };
    EXPECT_EQ(inline_text(secret::SshAgent{}), R"({ backend = "ssh_agent" })");
    EXPECT_EQ(inline_text(secret::SshAgent{"SHA256:abc"}),
              R"({ backend = "ssh_agent", public_key_fingerprint = "SHA256:abc" })");
    EXPECT_EQ(inline_text(secret::Prompt{}), R"({ backend = "prompt" })");
    // A passphrase is itself a secret reference, so the inline form nests: the keyring table sits
    // inside the ssh_key table.
    EXPECT_EQ(
        inline_text(secret::SshKey("~/.ssh/id_ed25519", SecretRef(secret::Keyring{"pp"}))),
        R"({ backend = "ssh_key", path = "~/.ssh/id_ed25519", passphrase = { backend = "keyring", key = "pp" } })");
    // TOML text has to be valid UTF-8, but a path can hold any byte. The lone 0xFF is written as
    // U+FFFD, which is EF BF BD in UTF-8, so the written path differs from the one given.
    EXPECT_EQ(inline_text(secret::EncryptedFile{std::string("/k/\xff.age")}),
              "{ backend = \"encrypted_file\", path = \"/k/\xEF\xBF\xBD.age\" }");

    ApiSession s;
    s.id = "unifi";
    s.name = "Site";
    s.vendor = Vendor::from_tag("unifi");
    s.kind = ApiEndpointKind::site_manager;
    s.pinned_cert_sha256 = "ab";
    // Captures the session by reference, so the second call below sees the changes made to it in
    // between. Joining key=value pairs with semicolons checks the order of the keys without
    // depending on table layout.
    auto rendered = [&] {
        std::string out;
        for (auto& e : m::build_api_session_table(s))
            out += e.key + "=" + toml_edit::format_value(e.value) + ";";
        return out;
    };
    // The auth value was not set above, so this also pins the default of a new session: an api_key
    // scheme with the X-API-KEY header and no prefix.
    EXPECT_EQ(rendered(), R"(id="unifi";name="Site";vendor="unifi";kind="site_manager";)"
                          R"(auth={ scheme = "api_key", header = "X-API-KEY" };pinned_cert_sha256="ab";)");
    s.auth.value = scheme::ApiKey{"Authorization", "Bearer "};
    s.secret = SecretRef(secret::Env{"TOKEN"});
    // Clearing the pin has to drop the key from the output, while the secret given one line
    // earlier appears after auth.
    s.pinned_cert_sha256.reset();
    EXPECT_EQ(rendered(),
              R"(id="unifi";name="Site";vendor="unifi";kind="site_manager";)"
              R"(auth={ scheme = "api_key", header = "Authorization", value_prefix = "Bearer " };)"
              R"(secret={ backend = "env", var = "TOKEN" };)");
}

// Runs three edits in a row on one document and takes a new snapshot before each comparison, so
// the changes of one edit are not counted against the next.
TEST(InventoryEditor, EditsChangeOnlyTheirOwnLines) {
    Document doc = parse(hand_written);
    auto before = doc.render();

    Device third = device("core1", "core");
    third.tags = {"spine"};
    // The file has a closing comment after its last device. The new entry has to go between the
    // two, with a blank line after it, which is the empty string at the end of the expected added
    // lines.
    ASSERT_THAT(m::add_device(doc, third), Succeeds());
    auto after_add = doc.render();
    auto c = line_changes(before, after_add);
    EXPECT_TRUE(c.removed.empty());
    // The new entry follows the last one, before the closing comment.
    EXPECT_THAT(c.added, ElementsAre("[[device]]", "id = \"core1\"", "host = \"192.0.2.1\"",
                                     "vendor = \"junos\"", "tags = [\"spine\"]", "auth = \"core\"", ""));
    EXPECT_TRUE(after_add.ends_with("auth = \"core\"\n\n# end of devices\n"));

    // Slashes at both ends are trimmed before the path is stored, so "/dc1/row-b/" is written as
    // "dc1/row-b". The device had no group, so a line is added and none is removed.
    ASSERT_THAT(m::set_device_group(doc, "core1", std::string("/dc1/row-b/")), Succeeds());
    c = line_changes(after_add, doc.render());
    EXPECT_TRUE(c.removed.empty());
    EXPECT_THAT(c.added, ElementsAre("group = \"dc1/row-b\""));

    // An update rewrites only the lines whose values change, in their own
    // layout; a vendor written under another name for the same platform stays.
    auto before_update = doc.render();
    // An update takes the full record, not a patch: this one leaves group unset, so the group line
    // is removed. The profile, vendor and jump host are repeated with their old values and their
    // lines must stay.
    Device edge2 = device("edge2", "core");
    edge2.host = "198.51.100.2";
    edge2.vendor = Vendor::from_tag("cisco_nxos");
    edge2.jump_via = "edge1";
    ASSERT_THAT(m::update_device(doc, "edge2", edge2), Succeeds());
    c = line_changes(before_update, doc.render());
    // The vendor line is missing from both lists although the writer would spell this platform
    // "nxos": the file's "cisco_nxos" reads as the same vendor and is left alone. The two-space
    // indent of the entry is kept in the new host line.
    EXPECT_THAT(c.removed, ElementsAre("  host = \"192.0.2.2\"", "  group = \"dc1/row-a/top\""));
    EXPECT_THAT(c.added, ElementsAre("  host = \"198.51.100.2\""));
    EXPECT_NE(doc.render().find("# end of devices"), std::string::npos);
    EXPECT_NE(doc.render().find("id   = \"edge1\"    # primary"), std::string::npos);
}

// An update touches only the keys whose values change: an unchanged key keeps
// its comment, alignment and quoting, a new key goes where the writer puts it,
// a cleared key loses its line, and a Save with no change is byte-identical.
TEST(InventoryEditor, UpdatesChangeOnlyTheKeysThatChange) {
    // With the group added, this record equals the sample's edge1 field for field, so whatever a
    // case changes is the whole difference between the file and the update.
    Device edge1 = device("edge1");
    edge1.group = "dc1/row-a";
    struct Case {
        const char* name;
        std::function<void(Device&)> change;
        std::vector<std::string> removed;
        std::vector<std::string> added;
    };
    const std::vector<Case> cases = {
        {"no change", [](Device&) {}, {}, {}},
        {"one key",
         [](Device& d) { d.host = "198.51.100.1"; },
         {"host = \"192.0.2.1\""},
         {"host = \"198.51.100.1\""}},
        {"a new key goes where the writer's order puts it",
         [](Device& d) { d.port = 2222; },
         {},
         {"port = 2222"}},
        {"a cleared key is removed", [](Device& d) { d.group.reset(); }, {"group = \"dc1/row-a\""}, {}},
        {"a key the writer puts last",
         [](Device& d) { d.forward_agent = true; },
         {},
         {"forward_agent = true"}},
    };
    // Each case parses the sample again, so the comparison against hand_written shows that case's
    // change and nothing left from an earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(hand_written);
        Device d = edge1;
        c.change(d);
        ASSERT_THAT(m::update_device(doc, "edge1", d), Succeeds());
        const std::string after = doc.render();
        // line_changes tells which lines came and went but not where they stand; the position of
        // new keys is checked by the searches after this loop.
        auto changes = line_changes(hand_written, after);
        EXPECT_EQ(changes.removed, c.removed);
        EXPECT_EQ(changes.added, c.added);
        // The id line has extra spaces and a trailing comment, so finding it unchanged shows that
        // the entry was edited in place and not written out again.
        EXPECT_NE(after.find("id   = \"edge1\"    # primary\n"), std::string::npos);
    }

    // The writer's order: port between host and vendor, forward_agent after auth.
    Document doc = parse(hand_written);
    Device d = edge1;
    d.port = 2222;
    d.forward_agent = true;
    ASSERT_THAT(m::update_device(doc, "edge1", d), Succeeds());
    EXPECT_NE(doc.render().find("host = \"192.0.2.1\"\nport = 2222\nvendor = \"junos\"\n"),
              std::string::npos);
    // The search text runs on to the next [[device]], so it also shows that the key added at the
    // end stays above the blank line that separates the two entries.
    EXPECT_NE(doc.render().find("auth = \"lab\"\nforward_agent = true\n\n[[device]]"), std::string::npos);
    // edge1 has neither port nor forward_agent, so this update removes both lines again. Byte
    // equality with the sample shows that adding and clearing keys leaves no stray blank lines or
    // spacing.
    EXPECT_THAT(m::update_device(doc, "edge1", edge1), Succeeds());
    EXPECT_EQ(doc.render(), hand_written) << "setting the keys back restores the text";
}

// Uses a comment in each place a rewrite of the table would lose it: after the header, on a line
// of its own between keys, and behind a value.
TEST(InventoryEditor, ProfileUpdatesKeepCommentsInsideTheTable) {
    const std::string text = R"([auth.lab-key]   # lab key
# ssh key
username  = "netops"    # aligned on purpose
secret    = { backend = "ssh_agent" }
)";
    Document doc = parse(text);
    // The profile passed in equals what the text says, so the update has nothing to write and must
    // leave the spacing before the equals signs as it is.
    ASSERT_THAT(m::update_auth_profile(doc, "lab-key", {"netops", SecretRef(secret::SshAgent{})}),
                Succeeds());
    EXPECT_EQ(doc.render(), text) << "a Save with no change";

    // Replaces the value alone: the two spaces before the equals sign and the four before the
    // comment are still there after the longer or shorter name is put in.
    ASSERT_THAT(m::update_auth_profile(doc, "lab-key", {"admin", SecretRef(secret::SshAgent{})}), Succeeds());
    auto c = line_changes(text, doc.render());
    EXPECT_THAT(c.removed, ElementsAre("username  = \"netops\"    # aligned on purpose"));
    EXPECT_THAT(c.added, ElementsAre("username  = \"admin\"    # aligned on purpose"));
    EXPECT_NE(doc.render().find("# ssh key\n"), std::string::npos);
}

// A host of only blanks can never be connected to: add and update refuse it
// before anything reaches the file.
TEST(InventoryEditor, ABlankHostIsRefused) {
    // Blank is wider than empty or ASCII space: tabs count, and so does U+3000, the ideographic
    // space. A check for ASCII blanks alone would let the last one through.
    for (const char* host : {"", " ", "\t \t", "\u3000"}) {
        SCOPED_TRACE(host);
        Document doc = parse(hand_written);
        Device d = device("new");
        d.host = host;
        EXPECT_THAT(m::add_device(doc, d),
                    FailsWith("invalid device definition: device 'new' has an empty host"));
        // The id becomes that of an existing device before the update, so the lookup succeeds and
        // no rename is involved; the host is what remains to be refused.
        d.id = "edge1";
        EXPECT_THAT(m::update_device(doc, "edge1", d),
                    FailsWith("invalid device definition: device 'edge1' has an empty host"));
    }
}

// Ids, vendor tags, groups, tags and names go into one-line places (the
// agent's instructions among them): a line break or a reordering control is
// refused by every edit, and the document is left as it was.
TEST(InventoryEditor, LineBreakingCharactersAreRefusedByEveryEdit) {
    const std::string suffix = " holds the control or line-separator character U+";
    struct Case {
        const char* name;
        std::function<m::Result(Document&)> edit;
        std::string message;
    };
    // Starts from a device that would be accepted and applies one change, so the refusal can only
    // come from the field the case sets.
    const auto with = [](auto change) {
        Device d = device("new");
        change(d);
        return d;
    };
    // The same idea for API sessions: id, name, vendor and base_url are filled in first, so a
    // missing field cannot be the reason for the refusal.
    const auto session = [](auto change) {
        ApiSession s;
        s.id = "new";
        s.name = "New";
        s.vendor = Vendor::from_tag("unifi");
        s.base_url = "https://h";
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"id", [&](Document& doc) { return m::add_device(doc, device("lab\n## Policies")); },
         "device id 'lab\\u000A## Policies'" + suffix + "000A"},
        {"id u2028", [&](Document& doc) { return m::add_device(doc, device("lab\u2028x")); },
         "device id 'lab\\u2028x'" + suffix + "2028"},
        {"vendor",
         [&](Document& doc) {
             // Two characters are bad here. Both are escaped in the quoted value, but the message
             // names the first one, 000D.
             return m::add_device(doc,
                                  with([](Device& d) { d.vendor = Vendor::from_tag("junos\r\nallowed"); }));
         },
         "vendor of device 'new' 'junos\\u000D\\u000Aallowed'" + suffix + "000D"},
        {"group",
         [&](Document& doc) { return m::add_device(doc, with([](Device& d) { d.group = "dc1\u0085"; })); },
         "group of device 'new' 'dc1\\u0085'" + suffix + "0085"},
        {"tag",
         [&](Document& doc) {
             // The first tag is fine and the second is not, so a check that stopped after the
             // first tag would fail this case.
             return m::add_device(doc, with([](Device& d) { d.tags = {"ok", "a\u202eb"}; }));
         },
         "tag of device 'new' 'a\\u202Eb'" + suffix + "202E"},
        {"update", [&](Document& doc) { return m::update_device(doc, "edge2", device("edge2\n")); },
         "device id 'edge2\\u000A'" + suffix + "000A"},
        {"group path", [&](Document& doc) { return m::add_group(doc, "dc1/\trow"); },
         "group path 'dc1/\\u0009row'" + suffix + "0009"},
        {"set group",
         [&](Document& doc) { return m::set_device_group(doc, "edge1", std::string("x\u2029y")); },
         "group path 'x\\u2029y'" + suffix + "2029"},
        {"profile", [&](Document& doc) { return m::add_auth_profile(doc, "p\n", AuthProfile{}); },
         "auth profile name 'p\\u000A'" + suffix + "000A"},
        {"api session id",
         [&](Document& doc) {
             // Sessions go through the same check as devices, and their messages name the session
             // the value belongs to, except for the id, which names itself.
             return m::add_api_session(doc, session([](ApiSession& s) { s.id = "a\nb"; }));
         },
         "api session id 'a\\u000Ab'" + suffix + "000A"},
        {"api session console id",
         [&](Document& doc) {
             return m::add_api_session(doc, session([](ApiSession& s) { s.console_id = "x\u2028"; }));
         },
         "console id of api session 'new' 'x\\u2028'" + suffix + "2028"},
        {"api session tag",
         [&](Document& doc) {
             return m::add_api_session(doc, session([](ApiSession& s) { s.tags = {"ok", "t\u202e"}; }));
         },
         "tag of api session 'new' 't\\u202E'" + suffix + "202E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(hand_written);
        EXPECT_THAT(c.edit(doc),
                    FailsWith(c.message + "; ids, names, vendor tags, groups and tags must be one "
                                          "line of visible text"));
        // Compared with the original text because a refusal that came after the change was made
        // would give the same message and still leave the bad text in the document.
        EXPECT_EQ(doc.render(), hand_written);
    }
    // Other non-ASCII text is welcome.
    Document doc = parse(hand_written);
    EXPECT_THAT(m::add_device(doc, device("Zürich-edge 🛰")), Succeeds());
}

// An edit that would leave a file larger than a start can load is refused the
// way the loader refuses such a file; a result of exactly the limit is fine.
TEST(InventoryEditor, EditsStayWithinTheLoadLimit) {
    // Expects the size of the document after the edit, not the size of the file before it. The
    // limit is printed in bytes: 4194304 is 4 * 1024 * 1024.
    const auto too_large = [](std::size_t size) {
        return "inventory file too large: " + std::to_string(size) + " bytes (max 4194304)";
    };
    Document doc = parse(hand_written);
    Device big = device("big");
    // The host by itself is 4200000 bytes, 5696 over the limit, so the result is too large
    // whatever the rest of the document adds.
    big.host = std::string(4200000, 'h');
    const auto added = m::add_device(doc, big);
    // The refused change is still in the document (restoring it is the caller's job).
    EXPECT_THAT(added, FailsWith(too_large(doc.render().size())));
    EXPECT_GT(doc.render().size(), 4200000u);

    // A group added to a file padded up to the limit, or to one byte below
    // what the new group needs.
    Document probe = parse(hand_written);
    ASSERT_THAT(m::add_group(probe, "new"), Succeeds());
    // Measures what adding "new" costs in bytes instead of writing the number down, so the two
    // limit checks below still hold if the layout of the groups array changes.
    const std::size_t growth = probe.render().size() - hand_written.size();
    // Brings the sample to exactly the given size with one long comment. The size is taken after
    // "# " was appended, and one byte is kept back for the final newline: with n bytes of sample,
    // (n + 2) + (size - n - 3) + 1 = size. The size has to be at least n + 3, or the unsigned
    // subtraction wraps around.
    const auto padded = [](std::size_t size) {
        std::string text(hand_written);
        text += "# ";
        text.append(size - text.size() - 1, 'x');
        return text + "\n";
    };
    doc = parse(padded(max_file_size));
    // The file already fills the limit, so the result is over by exactly the bytes measured above,
    // and the message has to say so.
    EXPECT_THAT(m::add_group(doc, "new"), FailsWith(too_large(max_file_size + growth)));
    // Leaves room for just the new entry, so the result lands on the limit itself. This tells a
    // "greater than" check from a "greater or equal" one.
    doc = parse(padded(max_file_size - growth));
    EXPECT_THAT(m::add_group(doc, "new"), Succeeds());
    EXPECT_EQ(doc.render().size(), max_file_size);
}

// A comment block between two devices belongs to the device below it: updating
// or deleting the device above leaves it in place.
TEST(InventoryEditor, TheCommentBetweenTwoDevicesSurvivesEditsOfTheFirst) {
    // Splits the sample in front of edge2 and puts a comment between the halves. The search
    // includes the id line because "[[device]]" alone would find edge1 first. The comment has a
    // blank line on both sides, so nothing but the rule under test ties it to either device.
    const std::string text =
        std::string(hand_written.substr(0, hand_written.find("[[device]]\n  id = 'edge2'"))) +
        "# edge2 is the backup\n\n" +
        std::string(hand_written.substr(hand_written.find("[[device]]\n  id = 'edge2'")));
    // Stops the test here if the sample's layout changed and the split no longer gives the text
    // the later checks describe.
    ASSERT_NE(text.find("auth = \"lab\"\n\n# edge2 is the backup\n\n[[device]]\n  id = 'edge2'"),
              std::string::npos);

    Document doc = parse(text);
    // The group is left unset, so the update removes a line as well as changing one. A removal
    // near the end of an entry is where the following comment could be lost with it.
    Device edge1 = device("edge1");
    edge1.host = "198.51.100.1";
    ASSERT_THAT(m::update_device(doc, "edge1", edge1), Succeeds());
    auto c = line_changes(text, doc.render());
    EXPECT_THAT(c.removed, ElementsAre("host = \"192.0.2.1\"", "group = \"dc1/row-a\""));
    EXPECT_THAT(c.added, ElementsAre("host = \"198.51.100.1\""));
    EXPECT_NE(doc.render().find("\n\n# edge2 is the backup\n\n[[device]]\n  id = 'edge2'"),
              std::string::npos);

    doc = parse(text);
    // Repeats edge2 as the file has it, apart from jump_via. delete_device refuses a device that
    // others jump through, so this update has to come before edge1 can be deleted.
    Device edge2 = device("edge2", "core");
    edge2.host = "192.0.2.2";
    edge2.vendor = Vendor::from_tag("cisco_nxos");
    edge2.group = "dc1/row-a/top";
    ASSERT_THAT(m::update_device(doc, "edge2", edge2), Succeeds());  // edge2 no longer jumps through edge1
    ASSERT_THAT(m::delete_device(doc, "edge1"), Succeeds());
    // With edge1 gone, edge2's comment directly follows the last profile. The heading "# the edge
    // routers" stood right above edge1 and went with it.
    EXPECT_NE(
        doc.render().find("secret   = {backend=\"ssh_agent\"}\n\n# edge2 is the backup\n\n[[device]]\n"),
        std::string::npos)
        << doc.render();
}

// Gives the exact message for each refusal. Where an input could be refused for more than one
// reason, the message also fixes which check comes first.
TEST(InventoryEditor, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<m::Result(Document&)> op;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"add: id in use", [](Document& d) { return m::add_device(d, device("edge1")); },
         "device id 'edge1' is already in use"},
        {"add: unknown profile", [](Document& d) { return m::add_device(d, device("x", "nope")); },
         "device 'x' references unknown auth profile 'nope'"},
        {"add: jumps through itself",
         [](Document& d) {
             // x is not in the file yet, so its jump host could also be called unknown. The
             // expected answer is the cycle, printed as the path from x back to itself.
             auto x = device("x");
             x.jump_via = "x";
             return m::add_device(d, x);
         },
         "jump-host cycle: x -> x"},
        {"add: unknown jump host (caught by re-validation)",
         [](Document& d) {
             auto x = device("x");
             // The message is the one parsing the file would lead to: the name is well formed, and
             // what is wrong is that no device in the document has it.
             x.jump_via = "ghost";
             return m::add_device(d, x);
         },
         "device 'x' references unknown jump host 'ghost'"},
        {"add: empty host (caught by re-validation)",
         [](Document& d) {
             auto x = device("x");
             x.host = "";
             return m::add_device(d, x);
         },
         "invalid device definition: device 'x' has an empty host"},
        {"update: id of a jump host changes",
         [](Document& d) { return m::update_device(d, "edge1", device("edge9")); },
         "device 'edge1' is still used as a jump host by device(s): edge2"},
        {"update: unknown device", [](Document& d) { return m::update_device(d, "ghost", device("ghost")); },
         "device 'ghost' not found"},
        {"update: new id taken", [](Document& d) { return m::update_device(d, "edge2", device("edge1")); },
         "device id 'edge1' is already in use"},
        {"delete: used as jump host", [](Document& d) { return m::delete_device(d, "edge1"); },
         "device 'edge1' is still used as a jump host by device(s): edge2"},
        {"delete: unknown", [](Document& d) { return m::delete_device(d, "ghost"); },
         "device 'ghost' not found"},
        {"profile: exists",
         [](Document& d) {
             // The profile is valid in itself, so the name that is already taken is the reason
             // left for refusing it.
             return m::add_auth_profile(d, "lab", {"u", SecretRef(secret::Prompt{})});
         },
         "auth profile 'lab' is already defined"},
        {"profile: update unknown",
         [](Document& d) {
             return m::update_auth_profile(d, "ghost", {"u", SecretRef(secret::Prompt{})});
         },
         "auth profile 'ghost' not found"},
        {"profile: delete in use", [](Document& d) { return m::delete_auth_profile(d, "core"); },
         "auth profile 'core' is still referenced by device(s): edge2"},
        {"group: blank segment", [](Document& d) { return m::add_group(d, "a//b"); },
         "invalid group path 'a//b': must be non-empty"},
        {"group: spaces only",
         [](Document& d) { return m::set_device_group(d, "edge1", std::string("   ")); },
         "invalid group path '   ': must be non-empty"},
        {"group: slash, space, slash", [](Document& d) { return m::delete_group(d, "a/ /b"); },
         "invalid group path 'a/ /b': must be non-empty"},
        {"group: rename a lone slash", [](Document& d) { return m::rename_group(d, "/", "x"); },
         "invalid group path '/': must be non-empty"},
        {"group: device unknown", [](Document& d) { return m::set_device_group(d, "ghost", std::nullopt); },
         "device 'ghost' not found"},
        {"api session: unknown", [](Document& d) { return m::delete_api_session(d, "ghost"); },
         "api session 'ghost' not found"},
    };
    // The sample is parsed again for each case, since a refusal found by re-validation comes after
    // the change was made and can leave the document altered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(hand_written);
        EXPECT_THAT(c.op(doc), FailsWith(c.message));
    }
}

// An array of inline tables is valid TOML and means the same as [[device]] tables, but the editor
// works on the latter. The refusal has to come before any lookup: the operations below include a
// group and a session that do not exist, and those still get this message.
TEST(InventoryEditor, InlineFormsAreRefusedByEveryOperation) {
    const std::string file =
        "device = [{ id = \"a\", host = \"h\", vendor = \"junos\", auth = \"p\" }]\n"
        "[auth.p]\nusername = \"u\"\nsecret = { backend = \"prompt\" }\n";
    // Names 'device' for each operation, including those that touch profiles, groups or sessions,
    // because one inline top-level key is enough to refuse the whole document.
    const std::string refusal =
        "top-level 'device' uses an inline TOML form the in-app editor cannot modify. Rewrite it using the "
        "standard [[device]] / [auth.<name>] table syntax to enable in-app edits.";
    const std::vector<std::function<m::Result(Document&)>> ops = {
        [](Document& d) { return m::add_device(d, device("b", "p")); },
        [](Document& d) { return m::update_device(d, "a", device("a", "p")); },
        [](Document& d) { return m::delete_device(d, "a"); },
        [](Document& d) {
            return m::add_auth_profile(d, "q", {"u", SecretRef(secret::Prompt{})});
        },
        [](Document& d) { return m::delete_auth_profile(d, "p"); },
        [](Document& d) { return m::add_group(d, "x"); },
        [](Document& d) { return m::rename_group(d, "x", "y"); },
        [](Document& d) { return m::set_device_group(d, "a", std::nullopt); },
        [](Document& d) { return m::delete_api_session(d, "s"); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        // These operations carry no names, so a failure is reported by its index in the list.
        SCOPED_TRACE(i);
        Document doc = parse(file);
        EXPECT_THAT(ops[i](doc), FailsWith(refusal));
        EXPECT_EQ(doc.render(), file);
    }
    // The other way round for groups: the editor expects an array there, and a [groups] table is
    // refused with a message naming that key.
    Document groups_table = parse("[groups]\na = 1\n");
    EXPECT_THAT(m::add_group(groups_table, "x"), FailsWith(::testing::HasSubstr("top-level 'groups'")));
}

// Builds a file from nothing in the order the references need: a device naming a profile that is
// not there yet would be refused, so the profile goes in first.
TEST(InventoryEditor, EmptyDocumentGrowsByItsFirstProfileAndDevice) {
    Document doc;
    ASSERT_THAT(m::add_auth_profile(doc, "lab", {"netops", SecretRef(secret::Keyring{"lab"})}), Succeeds());
    // The document was empty, so the first table starts at the first byte, with no blank line
    // ahead of it.
    EXPECT_EQ(doc.render(),
              "[auth.lab]\nusername = \"netops\"\nsecret = { backend = \"keyring\", key = \"lab\" }\n");
    ASSERT_THAT(m::add_device(doc, device("r1")), Succeeds());
    EXPECT_THAT(parse_and_validate(doc.render(), "t"), Succeeds());
    // Blanks and slashes around the path are both stripped, so the registry holds "site". There
    // was no groups key before, so this also creates it.
    ASSERT_THAT(m::add_group(doc, " /site/ "), Succeeds());
    EXPECT_EQ(m::group_registry_entries(doc), std::vector<std::string>{"site"});
}

// Covers the lookups behind the "still referenced" refusals, then takes a profile through add,
// update and delete.
TEST(InventoryEditor, ProfilesAndReferents) {
    Document doc = parse(hand_written);
    EXPECT_EQ(m::auth_referents(doc, "core"), std::vector<std::string>{"edge2"});
    EXPECT_EQ(m::jump_referents(doc, "edge1"), std::vector<std::string>{"edge2"});
    // A device naming itself is not a referent.
    Document self = parse("[[device]]\nid = \"a\"\njump_via = \"a\"\n[[device]]\nid = 1\njump_via = \"a\"\n");
    EXPECT_TRUE(m::jump_referents(self, "a").empty());

    // Each step is re-validated as it is made, so the profile has to be complete from the start;
    // it is then changed both in its name and in the kind of its secret.
    ASSERT_THAT(m::add_auth_profile(doc, "spare", {"u", SecretRef(secret::Env{"PW"})}), Succeeds());
    ASSERT_THAT(m::update_auth_profile(doc, "spare", {"v", SecretRef(secret::Prompt{})}), Succeeds());
    auto file = parse_and_validate(doc.render(), "t");
    ASSERT_THAT(file, Succeeds());
    EXPECT_EQ(file->auth.at("spare").username, "v");
    ASSERT_THAT(m::delete_auth_profile(doc, "spare"), Succeeds());
    // Deleting what was added gives back the sample byte for byte, so the blank line that came
    // with the new table has to go too.
    EXPECT_EQ(doc.render(), hand_written);

    // Two users are listed in document order.
    ASSERT_THAT(m::add_device(doc, device("z9", "core")), Succeeds());
    EXPECT_THAT(m::delete_auth_profile(doc, "core"),
                FailsWith("auth profile 'core' is still referenced by device(s): edge2, z9"));
}

// However a profile is spelled, an update replaces it where it stands.
TEST(InventoryEditor, ProfileSpellingsCanBeUpdatedAndDeleted) {
    // Three ways to write the same two profiles: a table with its own header, an inline table
    // inside [auth], and dotted keys inside [auth]. The refusal of inline forms concerns top-level
    // keys, so an inline profile can still be edited.
    for (std::string_view file : {
             "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"prompt\" }\n[auth.z]\nusername = "
             "\"z\"\nsecret = { backend = \"prompt\" }\n",
             "[auth]\nlab = { username = \"u\", secret = { backend = \"prompt\" } }\nz = { username = \"z\", "
             "secret = { backend = \"prompt\" } }\n",
             "[auth]\nlab.username = \"u\"\nlab.secret = { backend = \"prompt\" }\nz.username = "
             "\"z\"\nz.secret = { backend = \"prompt\" }\n",
         }) {
        SCOPED_TRACE(file);
        Document doc = parse(file);
        ASSERT_THAT(m::update_auth_profile(doc, "lab", {"v", SecretRef(secret::Env{"PW"})}), Succeeds());
        auto read = parse_and_validate(doc.render(), "t");
        ASSERT_THAT(read, Succeeds());
        // Both fields change, and the secret changes its kind from prompt to env. Reading the file
        // back and comparing the whole profile shows that no key of the old secret is left behind.
        EXPECT_EQ(read->auth.at("lab"), (AuthProfile{"v", SecretRef(secret::Env{"PW"})}));
        EXPECT_EQ(read->auth.at("z").username, "z");
        ASSERT_THAT(m::delete_auth_profile(doc, "lab"), Succeeds());
        // Deleting lab must leave z in place, whichever spelling the two share.
        EXPECT_EQ(parse_and_validate(doc.render(), "t")->auth.size(), 1u);
    }
}

// The sample is built around ways to get path matching wrong: "AB" starts with "A" but is not
// below it, "A/C" is, and the registry holds a 7 that is not a group name and appears in no
// expected list. The API session is in "A" too.
TEST(InventoryGroups, RenameAndDeleteMoveDevicesAndRegistry) {
    constexpr std::string_view file = R"(groups = ["A", "B", "AB", 7, "A/C"]
[auth.p]
username = "u"
secret = { backend = "prompt" }
[[device]]
id = "a"
host = "h"
vendor = "junos"
group = "A"
auth = "p"
[[device]]
id = "ac"
host = "h"
vendor = "junos"
group = "A/C"
auth = "p"
[[device]]
id = "ab"
host = "h"
vendor = "junos"
group = "AB"
auth = "p"
[[api_session]]
id = "s"
name = "s"
vendor = "unifi"
kind = "site_manager"
host = "h"
group = "A"
auth = { scheme = "none" }
)";
    struct Case {
        const char* name;
        std::function<m::Result(Document&)> op;
        std::vector<std::string> groups;                        // registry afterwards
        std::vector<std::optional<std::string>> device_groups;  // a, ac, ab
    };
    // Renaming A to B turns A, B, AB, A/C into B, B, AB, B/C; the second B is dropped, leaving B,
    // AB, B/C. Deleting a group moves what is below it up one level: without A, A/C becomes C, and
    // a device directly in A has no group; without A/C, its device moves to A. Renaming to "/"
    // gives the same result as deleting.
    const std::vector<Case> cases = {
        {"rename A to B merges with B",
         [](Document& d) { return m::rename_group(d, "A", "B"); },
         {"B", "AB", "B/C"},
         {"B", "B/C", "AB"}},
        {"rename with slashes around",
         [](Document& d) { return m::rename_group(d, "/A/", "/X/Y/"); },
         {"X/Y", "B", "AB", "X/Y/C"},
         {"X/Y", "X/Y/C", "AB"}},
        {"delete top-level A",
         [](Document& d) { return m::delete_group(d, "A"); },
         {"B", "AB", "C"},
         {std::nullopt, "C", "AB"}},
        {"delete A/C",
         [](Document& d) { return m::delete_group(d, "A/C"); },
         {"A", "B", "AB"},
         {"A", "A", "AB"}},
        {"rename to nothing",
         [](Document& d) { return m::rename_group(d, "A", "/"); },
         {"B", "AB", "C"},
         {std::nullopt, "C", "AB"}},
        {"rename an unused group only rebuilds the registry",
         [](Document& d) { return m::rename_group(d, "Q", "R"); },
         {"A", "B", "AB", "A/C"},
         {"A", "A/C", "AB"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(file);
        ASSERT_THAT(c.op(doc), Succeeds());
        // Read through the validator, so the lists below come from the file as a load would see
        // it, and the edit is shown to leave a file that loads.
        auto read = parse_and_validate(doc.render(), "t");
        ASSERT_THAT(read, Succeeds());
        EXPECT_EQ(read->groups, c.groups);
        std::vector<std::optional<std::string>> groups;
        for (auto& d : read->device) groups.push_back(d.group);
        EXPECT_EQ(groups, c.device_groups);
        // Sessions keep their group in each of these cases, even when the group they name was
        // renamed or deleted for the devices.
        EXPECT_EQ(read->api_session.at(0).group, "A");
    }
    // The last entry gone removes the key.
    Document doc = parse("groups = [\"A\"]\n");
    ASSERT_THAT(m::delete_group(doc, "A"), Succeeds());
    EXPECT_EQ(doc.render(), "");
}

TEST(InventoryGroups, AddAndSetDeviceGroup) {
    Document doc = parse(hand_written);
    const auto before = doc.render();
    // Already listed, or used by a device directly or below it: nothing changes.
    for (auto path : {"dc1/row-a", "dc1", " dc1/row-a/top/ "}) {
        ASSERT_THAT(m::add_group(doc, path), Succeeds());
        EXPECT_EQ(doc.render(), before) << path;
    }
    ASSERT_THAT(m::add_group(doc, "dc2"), Succeeds());
    EXPECT_EQ(m::group_registry_entries(doc), (std::vector<std::string>{"dc1/row-a", "dc1/row-b", "dc2"}));
    // dc1/row-ab is not inside dc1/row-a.
    ASSERT_THAT(m::add_group(doc, "dc1/row-ab"), Succeeds());
    EXPECT_EQ(m::group_registry_entries(doc).size(), 4u);

    // No value, an empty string and slashes alone each mean "no group" and clear the key. Blanks
    // are different: "   " is refused as an invalid path in RefusalsInTheirOrder.
    for (std::optional<std::string> none :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/"),
          std::optional<std::string>("//")}) {
        Document d = parse(hand_written);
        ASSERT_THAT(m::set_device_group(d, "edge1", none), Succeeds());
        EXPECT_EQ(parse_and_validate(d.render(), "t")->device.at(0).group, std::nullopt);
    }
    // Inner spaces belong to the segment.
    EXPECT_EQ(m::validate_group_path(" / a / b /  ").value(), "a / b");
}

// The live inventory re-validates an edit against the records of the document
// before it, reading again only what changed. Every outcome must be the one a
// re-validation of the whole rendered text gives: the same refusal text (line
// numbers included), or the same records.
TEST(InventoryRevalidation, WhatChangedIsCheckedLikeTheWholeText) {
    using Edit = std::function<m::Result(Document&)>;
    // Gives access to the i-th [[device]] table itself, so a case can write a key the editor's own
    // functions would not produce. Counting starts at 0: entry 0 is edge1 and entry 1 is edge2.
    const auto entry = [](Document& d, std::size_t i) {
        return *d.root().get("device")->as_array_of_tables()->at(i);
    };
    struct Case {
        const char* name;
        Edit edit;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"host changed", [](Document& d) { return m::update_device(d, "edge2", device("edge2", "core")); },
         true},
        {"device added", [](Document& d) { return m::add_device(d, device("edge3")); }, true},
        {"device deleted before another",
         [](Document& d) -> m::Result {
             // edge9 ends up at the position edge2 had, so records matched to entries by position
             // alone would hand edge2's old record to edge9.
             TRY(m::delete_device(d, "edge2"));
             TRY(m::add_device(d, device("edge9")));
             return m::update_device(d, "edge1", device("edge1", "core"));
         },
         true},
        {"group renamed", [](Document& d) { return m::rename_group(d, "dc1", "dc2"); }, true},
        {"profile added and used",
         [](Document& d) -> m::Result {
             // The device refers to a profile that the records from before the edit do not hold,
             // so validation has to see both changes together.
             TRY(m::add_auth_profile(d, "p", {"u", SecretRef(secret::Keyring{"k"})}));
             return m::update_device(d, "edge1", device("edge1", "p"));
         },
         true},
        {"secret-shaped tag",
         [](Document& d) {
             Device changed = device("edge1");
             // The tag looks like a secret assignment inside a string. It is refused, and since
             // such a check depends on the text, the partial route must give the same message as
             // the whole one.
             changed.tags = {"x, password = 'y"};
             return m::update_device(d, "edge1", changed);
         },
         false},
        {"unknown key in one entry",
         [&](Document& d) -> m::Result {
             // Writes past the editor, which would not have validated the change, so the case
             // calls revalidate itself. The result of the insert is dropped because the refusal
             // under test comes from the validation.
             std::ignore = entry(d, 1).insert("colour", toml_edit::Value("red"));
             return m::revalidate(d);
         },
         false},
        {"value of the wrong type",
         [&](Document& d) -> m::Result {
             std::ignore = entry(d, 0).set("port", toml_edit::Value("22"));
             return m::revalidate(d);
         },
         false},
        {"duplicate id across entries",
         [&](Document& d) -> m::Result {
             // Neither entry is wrong by itself. Reading again just the changed one would miss the
             // clash, so ids have to be compared with those of the unchanged entries too.
             std::ignore = entry(d, 1).set("id", toml_edit::Value("edge1"));
             return m::revalidate(d);
         },
         false},
        {"jump chain too deep",
         [](Document& d) -> m::Result {
             // Builds hop4 -> hop3 -> hop2 -> hop1 -> hop0 -> edge2 -> edge1. The devices are
             // added without validation so that the chain is complete before it is judged;
             // otherwise TRY could return at an earlier hop.
             for (int i = 0; i < 5; ++i) {
                 Device hop = device(fmt::format("hop{}", i));
                 hop.jump_via = i == 0 ? "edge2" : fmt::format("hop{}", i - 1);
                 TRY(m::add_device_no_revalidate(d, hop));
             }
             return m::revalidate(d);
         },
         false},
    };
    // The records a scope starts from. They have to belong to the same text the scope is given,
    // since unchanged entries are taken from here and not read again.
    const auto loaded = parse_and_validate(hand_written, "<inventory>");
    ASSERT_THAT(loaded, Succeeds());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference run works on its own document with no scope around it, so its validation
        // has no earlier records to draw on.
        Document whole = parse(hand_written);
        const auto expected = c.edit(whole);
        // Throws away the records the reference run may have left, so those taken after the scoped
        // run below are its own.
        std::ignore = m::take_revalidated();

        Document doc = parse(hand_written);
        m::Result result;
        {
            // The scope is closed before anything is checked, which also shows that the records it
            // produced can still be taken after it ends.
            m::RevalidationScope scope(doc, *loaded, hand_written);
            result = c.edit(doc);
        }
        ASSERT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
        ASSERT_EQ(expected.has_value(), c.succeeds);
        if (!c.succeeds) {
            // A refused edit leaves no records to compare, so the message is the whole result, and
            // the case ends here.
            EXPECT_EQ(result.error().message(), expected.error().message());
            continue;
        }
        const std::string text = doc.render();
        EXPECT_EQ(text, whole.render());
        auto kept = m::take_revalidated();
        ASSERT_TRUE(kept.has_value());
        // The kept records are usable only together with the exact text they describe, so the text
        // is checked as well as the records.
        EXPECT_EQ(kept->text, text);
        // Reads the result from scratch, with no help from earlier records. The kept file has to
        // equal it, including the entries that were carried over unread.
        auto full = parse_and_validate(text, "<inventory>");
        ASSERT_THAT(full, Succeeds());
        EXPECT_EQ(kept->file, *full);
    }
}

// A batch written as text must give the file, the refusals and the records the
// editor gives adding the same devices one at a time, whatever the file around
// them: comments at its end, tables after the device array, CRLF, no final newline.
TEST(InventoryBatch, TextBatchMatchesTheEditorOneAtATime) {
    const auto devices = [](std::initializer_list<std::string_view> ids) {
        std::vector<Device> out;
        for (auto id : ids) out.push_back(device(std::string(id)));
        return out;
    };
    // Packs the values that are hard to write as text into one device: quotes, backslashes and
    // non-ASCII letters, a host containing "#" and "=", an empty tag, and a zero and several false
    // values that must be written and not taken for unset.
    Device unicode = device("Zürich 機架 \"core\" \\ x");
    unicode.host = "h#1 = \"x\" ü.example";
    unicode.port = 830;
    unicode.group = "dc1/row-a";
    unicode.color = "#ff0000";
    unicode.tags = {"", "a=b", "'single'", "é\u00a0", "back\\slash \"q\""};
    unicode.font_family = "Noto Sans Mono";
    unicode.font_size = 0;
    unicode.syntax_highlighting = false;
    unicode.quick_copy_paste = true;
    unicode.bold_color = true;
    unicode.allow_weak_crypto = false;
    unicode.forward_agent = true;
    unicode.netbox_id = "0";
    unicode.jump_via = "edge1";
    Device quoted_profile = device("q1", "lab one");
    // Jumps through the device above, so it is valid only when both are in the same batch.
    // References have to be checked against the file and the batch together.
    quoted_profile.jump_via = "Zürich 機架 \"core\" \\ x";
    Device bad_utf8 = device("bad");
    bad_utf8.host = "\xff\xfe";
    Device port_zero = device("p0");
    port_zero.port = 0;
    Device unknown_hop = device("hop");
    unknown_hop.jump_via = "nowhere";
    Device big = device("big");
    // The host alone is as long as the limit, so any file holding this device is over it.
    big.host = std::string(max_file_size, 'h');

    const std::string profiles =
        "[auth.lab]\nusername = \"u\"\nsecret = { backend = \"keyring\", key = \"lab\" }\n";
    // Cuts off the closing comment and puts a profile after the devices, so new entries belong in
    // the middle of the file and not at its end. The profile's name has a space, so its key has to
    // be quoted.
    const std::string tables_after =
        std::string(hand_written).substr(0, hand_written.find("# end of devices")) +
        "[auth.\"lab one\"]\n"
        "username = \"v\" # spaced\nsecret = { backend = \"ssh_agent\" }\n";
    // Turns each line break into CRLF. The batch has to give the same bytes as the editor does in
    // such a file.
    std::string crlf;
    for (char c : std::string(hand_written)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The text the editor writes for device "a", found again below the place
    // it goes: inside a later multi-line string.
    const std::string entry_again = [&] {
        Document probe = parse(profiles);
        EXPECT_THAT(m::add_device_no_revalidate(probe, device("a")), Succeeds());
        const std::string text = probe.render();
        const std::string entry = text.substr(text.find("[[device]]"));
        return "[[device]]\nid = \"x\"\nhost = \"192.0.2.9\"\nvendor = \"junos\"\nauth = \"lab\"\n\n"
               "[auth.lab]\nusername = '''\n" +
               entry + "'''\nsecret = { backend = \"keyring\", key = \"lab\" }\n";
    }();

    struct Case {
        const char* name;
        std::string file;
        std::vector<Device> batch;
        std::string refusal;     // empty: the batch is added
        bool by_editor = false;  // the text found in the wrong place: the editor adds them
    };
    // The accepted batches vary the file around the insertion point; the refused ones put a valid
    // device first where they can, so a batch is judged as a whole and not by its first entry.
    const std::vector<Case> cases = {
        {"empty file but its profile", profiles, devices({"a", "b", "c"}), ""},
        {"comments and an existing array", std::string(hand_written), {unicode, device("edge3", "core")}, ""},
        {"tables after the devices, a quoted profile", tables_after, {unicode, quoted_profile}, ""},
        {"CRLF lines", crlf, devices({"a", "b"}), ""},
        {"no final newline", profiles + "# last line, no newline", devices({"a", "b"}), ""},
        {"the first entry's text again in a later string", entry_again, devices({"a", "b", "c"}), "", true},
        {"one device", std::string(hand_written), devices({"solo"}), ""},
        {"nothing", std::string(hand_written), {}, ""},
        {"duplicate within the batch", std::string(hand_written), devices({"a", "b", "a"}),
         "device id 'a' is already in use"},
        {"duplicate of the file", std::string(hand_written), devices({"a", "edge2"}),
         "device id 'edge2' is already in use"},
        {"missing profile",
         std::string(hand_written),
         {device("a"), device("b", "gone")},
         "device 'b' references unknown auth profile 'gone'"},
        {"unknown jump host",
         std::string(hand_written),
         {device("a"), unknown_hop},
         "device 'hop' references unknown jump host 'nowhere'"},
        {"port 0",
         std::string(hand_written),
         {device("a"), port_zero},
         "invalid device definition: device 'p0' has port 0 (must be 1-65535)"},
        {"text that is not UTF-8", std::string(hand_written), {device("a"), bad_utf8}, "not valid UTF-8"},
        {"over the size limit", std::string(hand_written), {device("a"), big}, "inventory file too large: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = parse_and_validate(c.file, "<inventory>");
        ASSERT_THAT(loaded, Succeeds());

        // The result to match: the same devices added one by one through the editor, with one
        // validation at the end.
        Document single = parse(c.file);
        m::Result expected;
        {
            m::RevalidationScope scope(single, *loaded, c.file);
            // TRY returns from the function it stands in, and the test body returns nothing. The
            // lambda, called on the spot, gives it a function whose result is an m::Result.
            expected = [&]() -> m::Result {
                for (const Device& d : c.batch) TRY(m::add_device_no_revalidate(single, d));
                return m::revalidate(single);
            }();
        }
        std::ignore = m::take_revalidated();

        // In the edit frame, whose records of the file are taken, and outside it.
        for (const bool framed : {true, false}) {
            SCOPED_TRACE(framed ? "in the edit frame" : "alone");
            Document doc = parse(c.file);
            // Taken before the batch, so the check further down can ask whether a table changed
            // since the parse.
            const std::uint64_t before = doc.generation();
            m::Result result;
            if (framed) {
                m::RevalidationScope scope(doc, *loaded, c.file);
                result = m::add_devices(doc, c.batch);
            } else {
                result = m::add_devices(doc, c.batch);
            }
            if (!c.refusal.empty()) {
                // The refusal is compared twice: with the part written in the case, which may be
                // just the start of a message that holds sizes, and then in full with what the
                // editor said.
                ASSERT_FALSE(result);
                EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.refusal));
                ASSERT_FALSE(expected);
                EXPECT_EQ(result.error().message(), expected.error().message());
                // The next pass, framed or not, must not pick up records left over from a refused
                // one.
                std::ignore = m::take_revalidated();
                continue;
            }
            ASSERT_THAT(result, Succeeds());
            ASSERT_THAT(expected, Succeeds());
            const std::string text = doc.render();
            EXPECT_EQ(text, single.render());
            auto kept = m::take_revalidated();
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->text, text);
            // An empty batch adds nothing, and in the by_editor case the devices went in through
            // the editor, so neither has a text batch whose own validation could be kept.
            if (!c.batch.empty() && !c.by_editor) {
                // The frame takes the batch's own validation instead of a second one.
                EXPECT_EQ(kept->document, &doc);
                // The generation marks a state of the document. Records whose generation equals
                // the current one were made after the last change, so they describe the document
                // as it is now.
                EXPECT_EQ(kept->generation, doc.generation());
            }
            // Written as text and parsed once, the whole document is new, where the
            // editor would have left the profile's table alone.
            const auto profile = doc.root().get("auth")->as_table()->get("lab")->as_table();
            EXPECT_EQ(profile->changed_since(before), !c.batch.empty() && !c.by_editor);
            // The records kept are those a load of the text reads, the new
            // devices among them as they were given.
            auto fresh = parse_and_validate(text, "<inventory>");
            ASSERT_THAT(fresh, Succeeds());
            EXPECT_EQ(kept->file, *fresh);
            // The size is asserted first because the loop below indexes past the loaded devices.
            // New devices are expected at the end of the array, in the order of the batch.
            ASSERT_EQ(fresh->device.size(), loaded->device.size() + c.batch.size());
            for (std::size_t i = 0; i < c.batch.size(); ++i)
                EXPECT_EQ(fresh->device[loaded->device.size() + i], c.batch[i]) << c.batch[i].id;
            // The text around the new entries is the file's own.
            EXPECT_EQ(line_changes(c.file, text).removed, std::vector<std::string>{});
        }
    }
}

// A pin may change through set_api_session_pin alone. An update carries a full record, so without
// this rule a stale or empty pin in that record would overwrite the stored one.
TEST(InventoryApiSessions, PinSurvivesUpdatesAndOnlyItsOperationChangesIt) {
    Document doc = parse(
        "[[api_session]]\nid = \"s\"  # keep\nname = \"S\"\nvendor = \"unifi\"\n"
        "kind = \"generic\"\nbase_url = \"https://h\"\nauth = { scheme = \"none\" }\n");
    ApiSession s;
    s.id = "s";
    s.name = "Renamed";
    s.vendor = Vendor::from_tag("unifi");
    s.base_url = "https://h";
    s.auth.value = scheme::None{};
    // Present in the record for each update below. It must not appear in the file, neither when
    // the session has no pin nor when it has another one.
    s.pinned_cert_sha256 = "ignored";
    ASSERT_THAT(m::update_api_session(doc, "s", s), Succeeds());
    EXPECT_EQ(doc.render().find("pinned_cert_sha256"), std::string::npos);

    ASSERT_THAT(m::set_api_session_pin(doc, "s", std::string("aa")), Succeeds());
    // The same record again, now with "aa" in the file: the stored pin stays, while the new name
    // from the record is kept.
    ASSERT_THAT(m::update_api_session(doc, "s", s), Succeeds());
    auto read = parse_and_validate(doc.render(), "t");
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(read->api_session.at(0).pinned_cert_sha256, "aa");
    EXPECT_EQ(read->api_session.at(0).name, "Renamed");

    // Passing no value removes the key, so the file looks as if the session had never been pinned.
    ASSERT_THAT(m::set_api_session_pin(doc, "s", std::nullopt), Succeeds());
    EXPECT_EQ(doc.render().find("pinned_cert_sha256"), std::string::npos);

    ApiSession t = s;
    t.id = "t";
    ASSERT_THAT(m::add_api_session(doc, t), Succeeds());
    // Updating "t" with a record whose id is "s" is a rename onto another session, and is refused
    // the way a taken device id is.
    EXPECT_THAT(m::update_api_session(doc, "t", s), FailsWith("api session id 's' is already in use"));
    ASSERT_THAT(m::delete_api_session(doc, "t"), Succeeds());
}

}  // namespace
}  // namespace corvane::core::inventory
