// A reader that keeps data beside a document re-reads only the tables an edit
// changed: every table an edit reaches, however deep inside it the change is,
// must report the change, and the tables beside it must not.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "toml_edit/document.hpp"

namespace corvane::toml_edit {
namespace {

const char* const kText = R"(top = 1

[a]
x = 1
list = [1, [2, 3]]
point = { p = { q = 1 } }

[b]
y = 2

[[e]]
k = 1

[[e]]
k = 2
)";

struct Probes {
    std::map<std::string, TableRef> tables;
};

Probes probes(Document& doc) {
    auto root = doc.root();
    auto e = *root.get("e")->as_array_of_tables();
    return {{{"root", root},
             {"a", *root.get("a")->as_table()},
             {"b", *root.get("b")->as_table()},
             {"e0", *e.at(0)},
             {"e1", *e.at(1)}}};
}

TableRef a(Document& doc) {
    return *doc.root().get("a")->as_table();
}

ArrayOfTablesRef e(Document& doc) {
    return *doc.root().get("e")->as_array_of_tables();
}

TEST(ChangeTracking, AnEditMarksTheTablesItReachesAndNoOthers) {
    struct Case {
        const char* name;
        std::function<bool(Document&)> edit;
        std::set<std::string> changed;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Document&) { return true; }, {}},
        {"value set", [](Document& d) { return a(d).set("x", Value(2)).has_value(); }, {"root", "a"}},
        {"key removed", [](Document& d) { return a(d).remove("x").has_value(); }, {"root", "a"}},
        {"array element pushed",
         [](Document& d) { return a(d).value("list")->as_array()->push_back(Value(4)).has_value(); },
         {"root", "a"}},
        {"nested array element erased",
         [](Document& d) {
             auto outer = *a(d).value("list")->as_array();
             return outer.at(1)->as_array()->erase(0).has_value();
         },
         {"root", "a"}},
        {"inline table member added",
         [](Document& d) {
             auto p = *a(d).value("point")->as_table()->value("p")->as_table();
             return p.insert("r", Value(2)).has_value();
         },
         {"root", "a"}},
        {"one entry of an array of tables",
         [](Document& d) { return e(d).at(1)->set("k", Value(3)).has_value(); },
         {"root", "e1"}},
        {"entry replaced",
         [](Document& d) {
             return e(d).replace(0, {{"k", Value(9)}}).has_value();
         },
         {"root", "e0"}},
        {"entry appended",
         [](Document& d) {
             return e(d).push_back({{"k", Value(3)}}).has_value();
         },
         {"root"}},
        // The erased entry's handle is stale, which counts as changed.
        {"entry erased", [](Document& d) { return e(d).erase(0).has_value(); }, {"root", "e0"}},
        {"sub-table added",
         [](Document& d) {
             return d.root().insert_table("c", {{"z", Value(1)}}).has_value();
         },
         {"root"}},
        {"sub-table inside a table",
         [](Document& d) { return a(d).insert_table("s").has_value(); },
         {"root", "a"}},
        // A refused edit changes nothing it could be blamed for.
        {"refused edit", [](Document& d) { return !a(d).insert("x", Value(5)).has_value(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Document::parse(kText);
        ASSERT_TRUE(parsed.has_value());
        Document doc = std::move(*parsed);
        const auto before = probes(doc);
        const std::uint64_t generation = doc.generation();
        ASSERT_TRUE(c.edit(doc));
        std::set<std::string> changed;
        for (const auto& [name, table] : before.tables)
            if (table.changed_since(generation)) changed.insert(name);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(ChangeTracking, NewTablesCountAsChangedAndCopiesKeepTheCount) {
    auto parsed = Document::parse(kText);
    ASSERT_TRUE(parsed.has_value());
    Document doc = std::move(*parsed);
    const std::uint64_t start = doc.generation();
    auto added = e(doc).push_back({{"k", Value(3)}, {"inner", Value::inline_table({{"v", Value(1)}})}});
    ASSERT_TRUE(added.has_value());
    EXPECT_TRUE(added->changed_since(start));
    auto sub = doc.root().insert_table("c", {{"z", Value(1)}});
    ASSERT_TRUE(sub.has_value());
    EXPECT_TRUE(sub->changed_since(start));

    // A copy answers for the edits made before it, and counts on from there.
    Document copy = doc;
    const std::uint64_t copied = copy.generation();
    EXPECT_EQ(copied, doc.generation());
    EXPECT_TRUE(e(copy).at(2)->changed_since(start));
    EXPECT_FALSE(e(copy).at(2)->changed_since(copied));
    ASSERT_TRUE(e(copy).at(0)->set("k", Value(7)).has_value());
    EXPECT_TRUE(e(copy).at(0)->changed_since(copied));
    EXPECT_FALSE(e(doc).at(0)->changed_since(copied));
}

// A document replaced by another's content is one edit: a reader that noted a
// generation before sees everything as changed, and the count goes on, so a
// fresh parse (whose count starts again) never passes for the old document.
TEST(ChangeTracking, AReplacedDocumentCountsAsOneEditOfEverything) {
    auto parsed = Document::parse(kText);
    ASSERT_TRUE(parsed.has_value());
    Document doc = std::move(*parsed);
    ASSERT_TRUE(a(doc).set("x", Value(2)).has_value());
    const std::uint64_t before = doc.generation();
    auto other = Document::parse(std::string(kText) + "\n[c]\nz = 1\n");
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(other->generation(), 0u);

    doc.replace_with(std::move(*other));
    EXPECT_EQ(doc.generation(), before + 1);
    EXPECT_EQ(doc.render(), std::string(kText) + "\n[c]\nz = 1\n");
    for (const auto& [name, table] : probes(doc).tables) EXPECT_TRUE(table.changed_since(before)) << name;
    EXPECT_FALSE(a(doc).changed_since(doc.generation()));
    ASSERT_TRUE(a(doc).set("x", Value(3)).has_value());
    EXPECT_EQ(doc.generation(), before + 2);
    EXPECT_TRUE(a(doc).changed_since(before + 1));
    EXPECT_FALSE(e(doc).at(0)->changed_since(before + 1));
}

}  // namespace
}  // namespace corvane::toml_edit
