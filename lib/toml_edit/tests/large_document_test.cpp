// Edits of one device in an inventory of 10 000 devices rewrite only that
// device's text: the rendered document equals the old one with one region
// swapped, and toml++ reads the edited values from it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/expected.hpp"

namespace corvane::toml_edit {
namespace {

using corvane::testing::Succeeds;

// The tests address devices up to 7002 by index, so this cannot drop to 7002 or below. The ids are
// padded to five digits, which gives every id the same length.
constexpr int kDevices = 10'000;

// Depends on nothing but `i`, so tests can call it again to learn how long a device's original
// text was. The uneven spacing, the mixed quotes and the padded array are there so that rewriting
// an untouched device would show up as a difference.
std::string device_text(int i) {
    std::string s;
    // Only each hundredth device starts with a comment line, so its text begins above the header.
    // Tests that need the header of such a device, like 5000, must add the length of this line.
    if (i % 100 == 0) s += fmt::format("# --- site {} ---\n", i / 100);
    // The index is split into three bytes: 7000 = 27 * 256 + 88 gives 10.0.27.88.
    s += fmt::format("[[device]]\nid      = \"dev-{:05}\"   # rack {}\nhost    = \"10.{}.{}.{}\"\n", i, i % 7,
                     i / 65536, (i / 256) % 256, i % 256);
    if (i % 3 == 0) s += "port    = 2222\n";
    s += fmt::format(
        "vendor  = \"{}\"\ngroup   = \"site-{}/rack-{}\"\ntags    = [ \"t{}\", 'lab' ]\nauth    = "
        "\"office\"\n",
        i % 2 ? "junos" : "nxos", i / 100, i % 7, i % 5);
    return s;
}

// The generated inventory and the offset where each device's text starts.
struct Inventory {
    std::string text;
    // Each offset lies just past the blank line above the device, so starts[i] - 1 is the newline
    // that forms that blank line.
    std::vector<std::size_t> starts;
};

// Built on first use and shared by all the tests. It is const, so the edits of one test cannot
// reach the text another one compares with.
const Inventory& inventory() {
    static const Inventory inv = [] {
        Inventory out;
        out.text =
            "# Generated inventory\ngroups = [\"site-0\", \"site-1\"]\n\n[auth.office]\nusername = "
            "\"netops\"\n"
            "secret = { backend = \"keyring\", key = \"office\" }\n";
        for (int i = 0; i < kDevices; ++i) {
            // Added before the offset is recorded, which keeps the blank line out of the device's
            // own text.
            out.text += "\n";
            out.starts.push_back(out.text.size());
            out.text += device_text(i);
        }
        out.text += "\n# end of inventory\n";
        return out;
    }();
    return inv;
}

// The one region where two texts differ.
struct Diff {
    std::size_t offset;
    std::string removed;
    std::string added;
};

// Strips the longest common start and then the longest common end. Characters that happen to agree
// at the edges count as common, so the region can be smaller than the value that was edited.
Diff diff(const std::string& before, const std::string& after) {
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The suffix may not run into the prefix. For "aa" and "aaa" the prefix takes 2, which leaves
    // a suffix of 0 and "a" as added; without the limit the lengths below would wrap around.
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    return Diff{prefix, before.substr(prefix, before.size() - prefix - suffix),
                after.substr(prefix, after.size() - prefix - suffix)};
}

// Nothing is checked, so the array must exist and `i` be in range. The result refers into `doc`,
// so keep the table from reread() in a variable while using it.
const toml::table& device(const toml::table& doc, std::size_t i) {
    return *(*doc["device"].as_array())[i].as_table();
}

class LargeDocument : public ::testing::Test {
protected:
    // Runs before each test, so every test edits its own freshly parsed document. A failed ASSERT
    // here also keeps the test body from running.
    void SetUp() override {
        auto parsed = Document::parse(inventory().text);
        ASSERT_THAT(parsed, Succeeds());
        doc = std::move(*parsed);
        ASSERT_EQ(devices().size(), static_cast<std::size_t>(kDevices));
    }

    // Fetches a new handle on each call; the unchecked dereferences rely on SetUp() having found
    // the array.
    ArrayOfTablesRef devices() { return *doc.root().get("device")->as_array_of_tables(); }

    // toml++ reads the edited text; the devices not edited are unchanged.
    toml::table reread(const std::string& text) {
        // EXPECT, since a function returning a value cannot use ASSERT. If toml++ refuses the
        // text, callers get an empty table.
        const auto r = testing::reference_parse(text);
        EXPECT_TRUE(r.table.has_value()) << r.error;
        return r.table.value_or(toml::table{});
    }

    Document doc;
};

// The model and the text below describe the same entry, so change them together, key order
// included.
const Table kNewDevice{{"id", "new-1"}, {"host", "192.0.2.1"}, {"vendor", "linux"}, {"auth", "office"}};
const char* const kNewDeviceText =
    "[[device]]\nid = \"new-1\"\nhost = \"192.0.2.1\"\nvendor = \"linux\"\nauth = \"office\"\n";

// The other tests build their expected text from the generated one, so they all rest on this
// holding.
TEST_F(LargeDocument, RendersUnchanged) {
    EXPECT_EQ(doc.render(), inventory().text);
}

TEST_F(LargeDocument, AppendChangesOnlyTheEnd) {
    ASSERT_THAT(devices().push_back(kNewDevice), Succeeds());
    const std::string after = doc.render();
    // The newline of the blank line before the closing comment. That comment is set apart from the
    // last device, so the new entry goes above it.
    const std::size_t at = inventory().text.rfind("\n# end of inventory");
    EXPECT_EQ(after, inventory().text.substr(0, at) + "\n" + kNewDeviceText + inventory().text.substr(at));

    const toml::table t = reread(after);
    ASSERT_EQ(t["device"].as_array()->size(), static_cast<std::size_t>(kDevices + 1));
    EXPECT_EQ(device(t, kDevices)["host"].value<std::string>(), "192.0.2.1");
    EXPECT_EQ(device(t, kDevices - 1)["id"].value<std::string>(), fmt::format("dev-{:05}", kDevices - 1));
}

TEST_F(LargeDocument, ReplaceChangesOnlyThatDevice) {
    ASSERT_THAT(devices().replace(5000, kNewDevice), Succeeds());
    const std::string after = doc.render();
    // The comment paragraph above the header stays; the rest of the entry is
    // written anew.
    const std::size_t header = inventory().starts[5000] + std::string("# --- site 50 ---\n").size();
    // The bounds on the region check that the change stays inside the device; the full comparison
    // below them pins down the exact text.
    const Diff d = diff(inventory().text, after);
    EXPECT_GE(d.offset, header);
    EXPECT_LE(d.removed.size(), device_text(5000).size());
    EXPECT_EQ(after, inventory().text.substr(0, header) + kNewDeviceText +
                         inventory().text.substr(inventory().starts[5001] - 1));

    const toml::table t = reread(after);
    ASSERT_EQ(t["device"].as_array()->size(), static_cast<std::size_t>(kDevices));
    EXPECT_EQ(device(t, 5000)["id"].value<std::string>(), "new-1");
    EXPECT_FALSE(device(t, 5000)["port"]);
    EXPECT_EQ(device(t, 4999)["id"].value<std::string>(), "dev-04999");
    // 5001 is divisible by 3, so it had a port from the start; finding it shows that the next
    // device kept its own keys.
    EXPECT_EQ(device(t, 5001)["port"].value<int>(), 2222);
}

TEST_F(LargeDocument, RemoveTakesOnlyThatDevice) {
    ASSERT_THAT(devices().erase(4321), Succeeds());
    const std::string after = doc.render();
    const std::size_t from = inventory().starts[4321] - 1;  // the blank line above belongs to the entry
    EXPECT_EQ(after,
              inventory().text.substr(0, from) + inventory().text.substr(inventory().starts[4322] - 1));
    // The + 1 is the blank line. Neighbouring devices begin alike, so the common prefix runs on
    // into the next header and the region starts later than `from`, but it is no longer for that.
    EXPECT_LE(diff(inventory().text, after).removed.size(), device_text(4321).size() + 1);

    const toml::table t = reread(after);
    ASSERT_EQ(t["device"].as_array()->size(), static_cast<std::size_t>(kDevices - 1));
    EXPECT_EQ(device(t, 4320)["id"].value<std::string>(), "dev-04320");
    // The entries behind the erased one move up by one index.
    EXPECT_EQ(device(t, 4321)["id"].value<std::string>(), "dev-04322");
}

TEST_F(LargeDocument, SetInPlaceChangesOnlyTheValue) {
    ASSERT_THAT(devices().at(7000)->set("host", "10.99.99.99"), Succeeds());
    const std::string first = doc.render();
    const Diff d = diff(inventory().text, first);
    EXPECT_EQ(d.removed, "0.27.88");
    EXPECT_EQ(d.added, "99.99.99");

    // A new key goes last in its entry.
    ASSERT_THAT(devices().at(7001)->set("bold_color", true), Succeeds());
    const std::string second = doc.render();
    // The blank line after device 7001, looked up in `first` because the earlier edit has shifted
    // the offsets in starts. The new key goes right before it.
    const std::size_t at = first.find("\n[[device]]\nid      = \"dev-07002\"");
    EXPECT_EQ(second, first.substr(0, at) + "bold_color = true\n" + first.substr(at));

    const toml::table t = reread(second);
    EXPECT_EQ(device(t, 7000)["host"].value<std::string>(), "10.99.99.99");
    EXPECT_EQ(device(t, 7001)["bold_color"].value<bool>(), true);
    EXPECT_EQ(device(t, 7002)["host"].value<std::string>(), "10.0.27.90");
}

TEST_F(LargeDocument, NewAuthProfileGoesAfterTheExistingOne) {
    auto auth = *doc.root().get("auth")->as_table();
    ASSERT_THAT(auth.insert_table("lab", Table{{"username", "root"},
                                               {"secret", Value::inline_table({{"backend", "prompt"}})}}),
                Succeeds());
    const std::string after = doc.render();
    // The blank line above the first device. The profile goes there because [auth.office] is the
    // last text of `auth`.
    const std::size_t at = inventory().starts[0] - 1;
    EXPECT_EQ(after, inventory().text.substr(0, at) +
                         "\n[auth.lab]\nusername = \"root\"\nsecret = { backend = \"prompt\" }\n" +
                         inventory().text.substr(at));
    const toml::table t = reread(after);
    EXPECT_EQ(t["auth"]["lab"]["username"].value<std::string>(), "root");
}

}  // namespace
}  // namespace corvane::toml_edit
