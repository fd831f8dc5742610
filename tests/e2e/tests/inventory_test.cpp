/*
 * Exercises the inventory commands end to end, checking both the replies and the text of the TOML
 * file they edit. A test usually writes the hand-formatted fixture into a temporary folder, calls
 * driver() to start a program on it, sends commands and reads the file back. The file path and the
 * driver are the state the helpers share, so a file meant for the first load has to be written
 * before driver() is called. line_changes reduces an edit to the lines removed and added, which
 * shows that comments, indents and quoting elsewhere were left alone.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "support/ipc_driver.hpp"
#include "testing/line_changes.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;
namespace fs = std::filesystem;
using corvane::testing::line_changes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Written by hand: comments on every level, odd spacing, literal strings.
constexpr std::string_view fixture = R"(# Lab inventory
#   maintained by netops

groups = [
  "dc1/row-a",  # spine racks
  "lab",
]

[auth.lab]          # shared lab login
username   =   'netops'
secret = { backend = "keyring", key = "lab-login" }

# --- devices ---

[[device]]
id     = "edge1"   # the primary
host   = "192.0.2.1"
vendor = "junos"
group  = "dc1/row-a"
auth   = "lab"

[[device]]
    id = 'edge2'
    host = "192.0.2.2"
    port = 2222
    vendor = "cisco_nxos"
    group = "dc1/row-b"
    auth = "lab"
    jump_via = "edge1"

# trailing notes stay last
)";

// Holds one temporary folder and at most one running driver per test. The inventory does not exist
// until a test writes it, so starting without a file is a case a test can choose.
class InventoryE2E : public ::testing::Test {
protected:
    // Starts the program on the inventory as it stands now. A second call in the same test
    // replaces the first driver, which is how a test gets a restart on a changed file.
    IpcDriver& driver() {
        // The config file and HOME point into the temporary folder as well, so the result does not
        // depend on the settings of the user who runs the tests.
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_INVENTORY", file.string()},
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
        });
        return *m_driver;
    }

    // Ids come back in the order the program lists them, so callers can check position as well as
    // presence.
    std::vector<std::string> device_ids(IpcDriver& d) {
        std::vector<std::string> ids;
        // value() throws on an error reply, which fails the test at once. The rows get a name so
        // that they outlive the loop over them.
        const Json rows = d.call("list_devices").value();
        for (const auto& row : rows) ids.push_back(row["id"]);
        return ids;
    }

    // Declaration order matters here: dir and file are computed from temp, and m_driver, declared
    // last, is destroyed first, while the folder still exists.
    corvane::testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path file = dir / "corvane.toml";

private:
    std::optional<IpcDriver> m_driver;
};

// One session of consecutive edits, each compared with the file as the edit before left it. The
// steps build on one another: the device added later uses the profile added first, and the delete
// expects the group name the rename produced.
TEST_F(InventoryE2E, EachEditChangesOnlyItsOwnLines) {
    write_file(file, fixture);
    auto& d = driver();
    std::string before = read_file(file);
    // Runs one edit that must reply null and returns its line changes. It then moves `before`
    // forward, so the next call sees only its own edit; without that, the differences would pile
    // up.
    const auto step = [&](const std::string& cmd, const Json& args) {
        auto reply = d.call(cmd, args);
        EXPECT_EQ(reply, Json(nullptr)) << cmd << ": " << (reply ? reply->dump() : reply.error());
        std::string after = read_file(file);
        auto c = line_changes(before, after);
        before = std::move(after);
        return c;
    };

    auto c = step("add_auth_profile",
                  {{"name", "core"},
                   {"input",
                    {{"username", "admin"},
                     {"secret", {{"backend", "ssh_agent"}, {"public_key_fingerprint", "SHA256:k"}}}}}});
    // With nothing removed, the edit is a pure insertion. The final empty string among the added
    // lines is the blank line that sets the new table off from what follows.
    EXPECT_THAT(c.removed, IsEmpty());
    EXPECT_THAT(
        c.added,
        ElementsAre("[auth.core]", "username = \"admin\"",
                    "secret = { backend = \"ssh_agent\", public_key_fingerprint = \"SHA256:k\" }", ""));
    auto profiles = *d.call("list_auth_profiles");
    // `core` is listed ahead of `lab` although it was added later. The fingerprint is stored in
    // the file but is not part of the row, and `key_path` is null for both backends.
    EXPECT_EQ(profiles,
              Json::parse(R"([{"name":"core","username":"admin","backend":"ssh_agent","key_path":null},
                                       {"name":"lab","username":"netops","backend":"keyring","key_path":null}])"));

    // The null `color` and the absent `port` both stand for "not set": neither gets a line in the
    // new block below.
    c = step("add_device", {{"input",
                             {{"id", "core1"},
                              {"host", "198.51.100.7"},
                              {"vendor", "arista_eos"},
                              {"group", "dc1/row-a"},
                              {"tags", {"spine"}},
                              {"auth", "core"},
                              {"color", nullptr}}}});
    EXPECT_THAT(c.removed, IsEmpty());
    EXPECT_THAT(c.added, ElementsAre("[[device]]", "id = \"core1\"", "host = \"198.51.100.7\"",
                                     "vendor = \"arista_eos\"", "group = \"dc1/row-a\"", "tags = [\"spine\"]",
                                     "auth = \"core\"", ""));
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2", "core1"));

    c = step("update_device", {{"id", "edge2"},
                               {"input",
                                {{"id", "edge2"},
                                 {"host", "192.0.2.22"},
                                 {"port", 2222},
                                 {"vendor", "cisco_nxos"},
                                 {"group", "dc1/row-b"},
                                 {"auth", "lab"},
                                 {"jump_via", "edge1"}}}});
    // Only the changed value's line; the others keep their indent, and the
    // vendor's other name for the same platform stays.
    EXPECT_THAT(c.removed, ElementsAre("    host = \"192.0.2.2\""));
    EXPECT_THAT(c.added, ElementsAre("    host = \"192.0.2.22\""));
    auto edge2 = d.call("list_devices")->at(1);
    EXPECT_EQ(edge2["host"], "192.0.2.22");
    // The listing gives the platform's canonical name, while the file still says `cisco_nxos`.
    EXPECT_EQ(edge2["vendor"], "nxos");

    // Group keys and registry entries change in place, comments and layout kept.
    c = step("rename_group", {{"oldPath", "dc1"}, {"newPath", "dc-east"}});
    // `dc1` is no registry entry itself, only the leading part of paths. Four lines carry it: one
    // registry entry and the groups of edge1, edge2 and core1. The `lab` entry does not match and
    // stays.
    EXPECT_THAT(c.removed, ElementsAre("  \"dc1/row-a\",  # spine racks", "group  = \"dc1/row-a\"",
                                       "    group = \"dc1/row-b\"", "group = \"dc1/row-a\""));
    EXPECT_THAT(c.added, ElementsAre("  \"dc-east/row-a\",  # spine racks", "group  = \"dc-east/row-a\"",
                                     "    group = \"dc-east/row-b\"", "group = \"dc-east/row-a\""));
    // The list comes from the `groups` array alone. `dc-east/row-b` is missing because edge2 uses
    // it without its being registered.
    EXPECT_EQ(d.call("list_groups"), Json::parse(R"(["dc-east/row-a","lab"])"));

    c = step("delete_device", {{"id", "core1"}});
    // The blank line added with the block goes with it, so an add followed by a delete leaves no
    // growing gap. The group line already has the renamed path.
    EXPECT_THAT(c.removed, ElementsAre("[[device]]", "id = \"core1\"", "host = \"198.51.100.7\"",
                                       "vendor = \"arista_eos\"", "group = \"dc-east/row-a\"",
                                       "tags = [\"spine\"]", "auth = \"core\"", ""));
    EXPECT_THAT(c.added, IsEmpty());
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2"));
    // `before` now holds the file after the last step, so these two checks cover the whole series:
    // edge1's odd spacing and comment survived, and so did the closing note.
    EXPECT_NE(before.find("id     = \"edge1\"   # the primary"), std::string::npos);
    EXPECT_TRUE(before.ends_with("# trailing notes stay last\n"));
}

// A batch is checked as a whole before anything is written or shown, and its references are judged
// by the state after all its updates.
TEST_F(InventoryE2E, BulkUpdateIsAllOrNothing) {
    write_file(file, fixture);
    auto& d = driver();
    const auto device = [](std::string id, std::string host) {
        return Json{{"id", id}, {"host", host}, {"vendor", "junos"}, {"auth", "lab"}};
    };
    // The unknown id sits between two valid ones, so both an early write of edge1 and a skip over
    // `ghost` to edge2 would be noticed.
    auto refused =
        d.call("bulk_update_devices", {{"updates",
                                        {{{"id", "edge1"}, {"input", device("edge1", "10.0.0.1")}},
                                         {{"id", "ghost"}, {"input", device("ghost", "10.0.0.2")}},
                                         {{"id", "edge2"}, {"input", device("edge2", "10.0.0.3")}}}}});
    // This has to be an ASSERT: error() may only be read when the reply holds no value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "device 'ghost' not found");
    EXPECT_EQ(read_file(file), fixture);
    // The listing is checked besides the file, because the program's own copy must not keep
    // edge1's new host after the refusal.
    EXPECT_EQ(d.call("list_devices")->at(0)["host"], "192.0.2.1");

    // A batch may move a jump host's id when it also moves its users along.
    auto renamed = device("edge9", "10.0.0.9");
    auto follower = device("edge2", "192.0.2.2");
    follower["jump_via"] = "edge9";
    // The reply counts the devices updated. Taken one at a time, the first update would leave
    // edge2 jumping through an `edge1` that no longer exists; together they end in a consistent
    // state.
    EXPECT_EQ(d.call("bulk_update_devices",
                     {{"updates",
                       {{{"id", "edge1"}, {"input", renamed}}, {{"id", "edge2"}, {"input", follower}}}}}),
              Json(2));
    EXPECT_THAT(device_ids(d), ElementsAre("edge9", "edge2"));
    // An empty batch is a success with a count of zero, not an error.
    EXPECT_EQ(d.call("bulk_update_devices", {{"updates", Json::array()}}), Json(0));
}

TEST_F(InventoryE2E, ErrorStateRefusesEveryEditAndKeepsTheFile) {
    // The fixture is valid by itself; the appended block repeats the id `edge1`, which is enough
    // to make the whole inventory unusable.
    const std::string broken =
        std::string(fixture) +
        "\n[[device]]\nid = \"edge1\"\nhost = \"h\"\nvendor = \"junos\"\nauth = \"lab\"\n";
    write_file(file, broken);
    auto& d = driver();
    // Both positions are lines of the `id` keys, not of the table headers. The fixture has 31
    // lines, then come a blank line, the header on 33 and the repeated id on 34. Adding a line to
    // the fixture changes these numbers.
    const std::string stored = "duplicate device id 'edge1' (first at line 16, again at line 34)";
    for (const char* listing : {"list_devices", "list_auth_profiles", "list_groups"}) {
        auto reply = d.call(listing);
        ASSERT_FALSE(reply) << listing;
        EXPECT_EQ(reply.error(), stored) << listing;
    }
    const Json device = {{"id", "x"}, {"host", "h"}, {"vendor", "junos"}, {"auth", "lab"}};
    const Json profile = {{"username", "u"}, {"secret", {{"backend", "prompt"}}}};
    // The arguments are well formed, so that the error state is what refuses them. The empty batch
    // shows the order of checks: on a healthy inventory it replies 0, here it is refused like the
    // rest.
    const std::vector<std::pair<std::string, Json>> edits = {
        {"add_device", {{"input", device}}},
        {"update_device", {{"id", "edge1"}, {"input", device}}},
        {"delete_device", {{"id", "edge1"}}},
        {"bulk_update_devices", {{"updates", Json::array()}}},
        {"set_device_group", {{"id", "edge1"}}},
        {"add_group", {{"path", "x"}}},
        {"delete_group", {{"path", "lab"}}},
        {"rename_group", {{"oldPath", "lab"}, {"newPath", "x"}}},
        {"add_auth_profile", {{"name", "p"}, {"input", profile}}},
        {"update_auth_profile", {{"name", "lab"}, {"input", profile}}},
        {"delete_auth_profile", {{"name", "lab"}}},
    };
    for (const auto& [cmd, args] : edits) {
        auto reply = d.call(cmd, args);
        ASSERT_FALSE(reply) << cmd;
        EXPECT_EQ(reply.error(),
                  "inventory file is in error state — fix manually before editing in-app: " + stored)
            << cmd;
    }
    // The user has to repair the file by hand, so the refused edits must leave it exactly as it
    // was.
    EXPECT_EQ(read_file(file), broken);
}

// The list replies carry every key of their rows in the declared order,
// written compactly, as the interface reads them.
TEST_F(InventoryE2E, ListRepliesKeepTheDeclaredKeyOrder) {
    write_file(file, fixture);
    auto& d = driver();
    // Raw text is compared because a parsed value would hide spacing and could hide key order. The
    // reply's `id` is 1 as this is the driver's first request; a call placed before it would shift
    // the number. edge1 has no port in the file and is listed with 22.
    EXPECT_EQ(d.call_line("list_devices"),
              R"({"id":1,"ok":[{"id":"edge1","host":"192.0.2.1","port":22,"vendor":"junos",)"
              R"("group":"dc1/row-a","color":null,"tags":[],"auth":"lab","syntax_highlighting":null,)"
              R"("quick_copy_paste":null,"font_family":null,"font_size":null,"bold_color":null,)"
              R"("allow_weak_crypto":null,"netbox_id":null,"jump_via":null,"forward_agent":null},)"
              R"({"id":"edge2","host":"192.0.2.2","port":2222,"vendor":"nxos","group":"dc1/row-b",)"
              R"("color":null,"tags":[],"auth":"lab","syntax_highlighting":null,"quick_copy_paste":null,)"
              R"("font_family":null,"font_size":null,"bold_color":null,"allow_weak_crypto":null,)"
              R"("netbox_id":null,"jump_via":"edge1","forward_agent":null}]})");
    // The second request of the session, hence id 2.
    EXPECT_EQ(d.call_line("list_auth_profiles"),
              R"({"id":2,"ok":[{"name":"lab","username":"netops","backend":"keyring","key_path":null}]})");

    // Arguments are read in ascending key order, whatever order they were sent
    // in: `color` is judged before `port`.
    const Json input =
        Json::parse(R"({"port":"x","color":1,"id":"r","host":"h","vendor":"junos","auth":"lab"})");
    // In ascending order `auth` comes first and is a valid string, then `color` fails on the
    // integer. Reading stops there, so the bad `port` is not mentioned.
    EXPECT_EQ(
        d.call("add_device", {{"input", input}}),
        std::unexpected(std::string(
            "invalid args `input` for command `add_device`: invalid type: integer `1`, expected a string")));
}

// One dotted header of 60,000 segments (120 KB) used to overflow the stack at
// every start. The program now starts into the error state and keeps answering.
TEST_F(InventoryE2E, DeeplyNestedFileStartsIntoTheErrorState) {
    // One segment is here already, so the loop starts at 1 and adds 59,999 more.
    std::string text = "[a";
    for (int i = 1; i < 60000; ++i) text += ".a";
    text += "]\n";
    write_file(file, text);
    auto& d = driver();
    const std::string stored =
        "TOML parse error at " + file.string() + ":1: tables are nested more than 1000 levels deep";
    for (const char* listing : {"list_devices", "list_groups"}) {
        auto reply = d.call(listing);
        ASSERT_FALSE(reply) << listing;
        EXPECT_EQ(reply.error(), stored) << listing;
    }
    auto edit = d.call("add_group", {{"path", "x"}});
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error(),
              "inventory file is in error state — fix manually before editing in-app: " + stored);
    EXPECT_EQ(read_file(file), text);
    // The session must also end normally: reaching the error state is not enough if the program
    // then fails on its way out.
    EXPECT_EQ(d.finish(), 0);
}

// No edit writes a file that the next start would refuse: the edit is refused
// with the load limit's text, and the file stays byte for byte as it was.
TEST_F(InventoryE2E, EditPastTheLoadLimitIsRefusedAndTheFileIsUnchanged) {
    // The fixture padded with a comment to exactly the limit of 4,194,304 bytes.
    std::string at_limit = std::string(fixture) + "# ";
    // One byte is held back for the newline added next: the padding brings the size to 4,194,303
    // and the newline to 4,194,304.
    at_limit.append(4194304 - at_limit.size() - 1, 'x');
    at_limit += '\n';
    write_file(file, at_limit);
    auto& d = driver();
    // The limit is inclusive. Were this file refused at load, the edits below would meet the error
    // state instead of the size check.
    ASSERT_TRUE(d.call("list_devices")) << "a file at the limit loads";

    // Matches both ends of the message and leaves the number between them open, since the size of
    // the would-be file depends on how the edit is written out.
    const auto refused = [](const std::expected<Json, std::string>& reply) {
        return !reply && reply.error().starts_with("inventory file too large: ") &&
               reply.error().ends_with(" bytes (max 4194304)");
    };
    // The file is full to the last byte, so even a short group name pushes it over.
    auto group = d.call("add_group", {{"path", "site"}});
    EXPECT_TRUE(refused(group)) << (group ? group->dump() : group.error());
    // This host alone, 4,200,000 bytes, is longer than the limit, so the device cannot fit even
    // into a nearly empty inventory.
    const Json big = {
        {"id", "big"}, {"host", std::string(4200000, 'h')}, {"vendor", "junos"}, {"auth", "lab"}};
    auto device = d.call("add_device", {{"input", big}});
    EXPECT_TRUE(refused(device)) << (device ? device->dump() : device.error());
    EXPECT_EQ(read_file(file), at_limit);
    // The refused group and device must not linger in memory either, or the listing would show
    // what the file does not have.
    EXPECT_EQ(d.call("list_groups"), Json::parse(R"(["dc1/row-a","lab"])"));
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2"));

    // Made room for, the same group goes in.
    write_file(file, fixture);
    auto& fresh = driver();
    auto big_host = fresh.call("add_device", {{"input", big}});
    EXPECT_TRUE(refused(big_host)) << (big_host ? big_host->dump() : big_host.error());
    EXPECT_EQ(read_file(file), fixture);
    // Succeeding right after a refusal shows that a refused edit does not put the program into the
    // error state.
    EXPECT_EQ(fresh.call("add_group", {{"path", "site"}}), Json(nullptr));
}

// A comment block between two devices belongs to the device below it.
TEST_F(InventoryE2E, TheCommentBetweenTwoDevicesSurvivesUpdateAndDeleteOfTheFirst) {
    // Header and id are searched together because the header alone would find edge1 first. The
    // single quotes and the indent are the fixture's own.
    const std::string_view second = "[[device]]\n    id = 'edge2'";
    std::string text(fixture);
    text.insert(text.find(second), "# edge2 sits behind edge1\n\n");
    // edge2 jumps through edge1, so it comes off first; the comment sits between them.
    text.erase(text.find("    jump_via = \"edge1\"\n"),
               std::string_view("    jump_via = \"edge1\"\n").size());
    // Confirms the layout the rest depends on: one blank line above the new comment and one below
    // it, so that it touches neither device.
    ASSERT_NE(text.find("auth   = \"lab\"\n\n# edge2 sits behind edge1\n\n[[device]]"), std::string::npos);
    write_file(file, text);
    auto& d = driver();

    auto updated = d.call("update_device", {{"id", "edge1"},
                                            {"input",
                                             {{"id", "edge1"},
                                              {"host", "198.51.100.1"},
                                              {"vendor", "junos"},
                                              {"group", "dc1/row-a"},
                                              {"auth", "lab"}}}});
    EXPECT_EQ(updated, Json(nullptr)) << (updated ? "" : updated.error());
    auto c = line_changes(text, read_file(file));
    EXPECT_THAT(c.removed, ElementsAre("host   = \"192.0.2.1\""));
    EXPECT_THAT(c.added, ElementsAre("host   = \"198.51.100.1\""));
    // The line comparison above would not show where the comment stands, so the surrounding text
    // is checked as one piece.
    EXPECT_NE(
        read_file(file).find("auth   = \"lab\"\n\n# edge2 sits behind edge1\n\n[[device]]\n    id = 'edge2'"),
        std::string::npos)
        << read_file(file);

    const std::string before_delete = read_file(file);
    EXPECT_EQ(d.call("delete_device", {{"id", "edge1"}}), Json(nullptr));
    // edge1 goes with the comment block above its own header; the block above
    // edge2 stays.
    std::string expected = before_delete;
    // Both searches begin at the newline of the blank line above a comment. Cutting from one to
    // the other removes the `devices` comment, edge1 and one blank line, and leaves a single blank
    // line between the auth table and edge2's comment.
    const std::size_t from = expected.find("\n# --- devices ---");
    expected.erase(from, expected.find("\n# edge2 sits behind edge1") - from);
    EXPECT_EQ(read_file(file), expected);
    EXPECT_NE(expected.find("}\n\n# edge2 sits behind edge1\n\n[[device]]\n    id = 'edge2'"),
              std::string::npos);
    EXPECT_THAT(device_ids(d), ElementsAre("edge2"));
}

// A Save from an editor changes only what the user changed: one key, one
// line, the device's comments and hand alignment kept; a Save with nothing
// changed leaves the file byte-identical. Likewise for an auth profile.
TEST_F(InventoryE2E, AnUpdateChangesOnlyTheChangedLines) {
    // The second profile has a comment inside its table, aligned equals signs and a trailing
    // comment, all of which a rewritten table would lose.
    const std::string text = std::string(fixture) + R"(
[auth.lab-key]
# ssh key
username = "netops"      # aligned on purpose
secret   = { backend = "ssh_agent" }
)";
    write_file(file, text);
    auto& d = driver();
    // The same values the file has for edge1, which is what an editor sends when the user saves
    // without a change.
    Json edge1 = {
        {"id", "edge1"}, {"host", "192.0.2.1"}, {"vendor", "junos"}, {"group", "dc1/row-a"}, {"auth", "lab"}};
    Json key_profile = {{"username", "netops"}, {"secret", {{"backend", "ssh_agent"}}}};

    EXPECT_EQ(d.call("update_device", {{"id", "edge1"}, {"input", edge1}}), Json(nullptr));
    EXPECT_EQ(d.call("update_auth_profile", {{"name", "lab-key"}, {"input", key_profile}}), Json(nullptr));
    EXPECT_EQ(read_file(file), text) << "a Save with no change";

    edge1["auth"] = "lab-key";
    EXPECT_EQ(d.call("update_device", {{"id", "edge1"}, {"input", edge1}}), Json(nullptr));
    // `text` still serves as the base because the two saves above left the file identical to it.
    auto c = line_changes(text, read_file(file));
    EXPECT_THAT(c.removed, ElementsAre("auth   = \"lab\""));
    EXPECT_THAT(c.added, ElementsAre("auth   = \"lab-key\""));

    const std::string before = read_file(file);
    key_profile["username"] = "admin";
    EXPECT_EQ(d.call("update_auth_profile", {{"name", "lab-key"}, {"input", key_profile}}), Json(nullptr));
    c = line_changes(before, read_file(file));
    EXPECT_THAT(c.removed, ElementsAre("username = \"netops\"      # aligned on purpose"));
    // Only the value is replaced. The six blanks before the comment stay, so the comment moves one
    // column left with the shorter name.
    EXPECT_THAT(c.added, ElementsAre("username = \"admin\"      # aligned on purpose"));

    // A host of only blanks is refused and nothing is written.
    const std::string kept = read_file(file);
    // The profile `lab-key` exists and the other fields are valid, leaving the host as the only
    // reason to refuse. The same rule is then tried on an add, under an unused id.
    edge1["host"] = " \t ";
    EXPECT_EQ(d.call("update_device", {{"id", "edge1"}, {"input", edge1}}),
              std::unexpected(std::string("invalid device definition: device 'edge1' has an empty host")));
    edge1["id"] = "new";
    EXPECT_EQ(d.call("add_device", {{"input", edge1}}),
              std::unexpected(std::string("invalid device definition: device 'new' has an empty host")));
    EXPECT_EQ(read_file(file), kept);
}

// Another program's edits: Refresh shows them, an in-app edit keeps them (with
// or without a Refresh first), a file broken on disk shows its error on
// Refresh, and the file fixed on disk recovers on the next Refresh.
TEST_F(InventoryE2E, RefreshAndEditsFollowTheFileOnDisk) {
    write_file(file, fixture);
    auto& d = driver();
    ASSERT_THAT(device_ids(d), ElementsAre("edge1", "edge2"));

    const std::string by_hand =
        "\n[[device]]\nid = \"r9\"   # added in an editor\nhost = \"192.0.2.9\"\n"
        "vendor = \"junos\"\nauth = \"lab\"\n";
    // Written behind the running program's back, as an outside editor would do.
    write_file(file, std::string(fixture) + by_hand);
    EXPECT_EQ(d.call("reload_inventory"), Json(nullptr));
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2", "r9"));

    EXPECT_EQ(d.call("set_device_group", {{"id", "edge1"}, {"group", "lab"}}), Json(nullptr));
    // The block is searched as a whole, comment and spacing included, so a block that was parsed
    // and written anew would not match.
    EXPECT_NE(read_file(file).find(by_hand), std::string::npos);

    // No Refresh in between: the edit still applies to the file as it is.
    const std::string second =
        "\n[[device]]\nid = \"r10\"\nhost = \"192.0.2.10\"\nvendor = \"junos\"\n"
        "auth = \"lab\"\n";
    write_file(file, read_file(file) + second);
    EXPECT_EQ(d.call("add_group", {{"path", "new"}}), Json(nullptr));
    EXPECT_NE(read_file(file).find(by_hand), std::string::npos);
    EXPECT_TRUE(read_file(file).ends_with(second));
    // r10 was never loaded by a Refresh. It is listed because the edit took in the current file
    // before applying its change.
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2", "r9", "r10"));

    const std::string good = read_file(file);
    write_file(file, good + "[[device]]\nid = \"edge1\"\nhost = \"h\"\nvendor = \"junos\"\nauth = \"lab\"\n");
    // The reload itself replies null even for a broken file; the error is kept and comes with the
    // next listing.
    EXPECT_EQ(d.call("reload_inventory"), Json(nullptr));
    auto listed = d.call("list_devices");
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error(), ::testing::StartsWith("duplicate device id 'edge1'"));

    write_file(file, good);
    EXPECT_EQ(d.call("reload_inventory"), Json(nullptr));
    EXPECT_THAT(device_ids(d), ElementsAre("edge1", "edge2", "r9", "r10"));
    // Edits are accepted again once the reload has cleared the error state. New groups are listed
    // after the existing ones.
    EXPECT_EQ(d.call("add_group", {{"path", "after-fix"}}), Json(nullptr));
    EXPECT_EQ(d.call("list_groups"), Json::parse(R"(["dc1/row-a","lab","new","after-fix"])"));
}

// Starts without an inventory file, then covers refused arguments and a burst of edits sent
// without waiting.
TEST_F(InventoryE2E, ArgumentsAndConcurrentEdits) {
    auto& d = driver();
    // Nothing there yet: empty lists, and a device needs its profile first.
    EXPECT_EQ(d.call("list_devices"), Json::array());
    auto no_profile =
        d.call("add_device", {{"input", {{"id", "a"}, {"host", "h"}, {"vendor", "junos"}, {"auth", "p"}}}});
    EXPECT_EQ(no_profile.error(), "device 'a' references unknown auth profile 'p'");
    // A refused edit must not leave an empty inventory behind either.
    EXPECT_FALSE(fs::exists(file));

    auto missing = d.call("update_device", {{"input", {{"id", "a"}}}});
    EXPECT_EQ(missing.error(),
              "invalid args `id` for command `update_device`: command update_device missing required key id");
    auto bad_port =
        d.call("add_device", {{"input", {{"id", "a"}, {"host", "h"}, {"port", "22"}, {"vendor", "junos"}}}});
    // The input also lacks `auth`, but the wrongly typed port is reported first.
    EXPECT_EQ(bad_port.error(),
              "invalid args `input` for command `add_device`: invalid type: string at `port`, expected u16");

    // Edits sent together are serialised by the inventory lock: none is lost.
    std::vector<Json> ids;
    // The requests go out before a single reply is read. Ids from 1000 keep clear of the small
    // numbers the driver gives its own calls.
    for (int i = 0; i < 16; ++i) {
        ids.push_back(1000 + i);
        d.send_line(
            Json{{"id", 1000 + i}, {"cmd", "add_group"}, {"args", {{"path", fmt::format("g{:02}", i)}}}}
                .dump());
    }
    for (auto& id : ids) EXPECT_EQ(d.wait_reply(id)["ok"], Json(nullptr));
    auto groups = d.call("list_groups")->get<std::vector<std::string>>();
    // The order in which the edits land is not fixed. The two-digit names make text order equal to
    // number order; without the padding, g10 would sort before g2.
    std::sort(groups.begin(), groups.end());
    ASSERT_EQ(groups.size(), 16u);
    EXPECT_EQ(groups.front(), "g00");
    EXPECT_EQ(groups.back(), "g15");
    EXPECT_NE(read_file(file).find("\"g15\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2e
