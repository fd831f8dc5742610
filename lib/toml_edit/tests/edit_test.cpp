// Edits change only the text of what they touch, write new text in the
// conventional style, and always leave a document that reads back (with
// toml_edit and with toml++) as the edited model says.

#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/expected.hpp"

namespace corvane::toml_edit {
namespace {

using corvane::testing::FailsWithKind;
using corvane::testing::Succeeds;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. When the text is
// refused, the failure is recorded and the test runs on with an empty Document, so later failures
// in that test may only follow from this one.
Document parse(std::string_view text) {
    auto doc = Document::parse(text);
    EXPECT_THAT(doc, Succeeds());
    return doc ? std::move(*doc) : Document();
}

// The rendered text parses again, renders unchanged, and both readers see the
// values of the edited model.
void expect_reads_back(Document& doc) {
    // Rendered once, so that every comparison below is about the same text.
    const std::string text = doc.render();
    auto again = Document::parse(text);
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next
    // statement. The checks below dereference `again` and `reference`, hence ASSERT for those two
    // and EXPECT for the comparisons.
    ASSERT_THAT(again, Succeeds()) << text;
    EXPECT_EQ(again->render(), text);
    const auto reference = testing::reference_value(text);
    ASSERT_TRUE(reference.has_value()) << testing::reference_parse(text).error << "\n" << text;
    // toml++ keeps the keys of a table in sorted order rather than document order, so the
    // toml_edit side goes through sorted() before it is compared.
    EXPECT_EQ(testing::sorted(again->root().to_value()), *reference) << text;
    // The line above checks the text; this one checks the model in memory. An edit that rendered
    // well but left the model with other values would pass the first and fail here.
    EXPECT_EQ(testing::sorted(doc.root().to_value()), *reference) << text;
}

// Neither dereference is checked: the key must exist at the top level and be a table made by
// headers or dotted keys. An inline table will not do, because as_table() on its item is empty;
// reach it through value(key)->as_table() instead.
TableRef table(Document& doc, std::string_view key) {
    return *doc.root().get(key)->as_table();
}

// The tests find their places in this text by searching for exact strings, so its spacing matters.
// The first device is aligned by hand and the second is not, which lets `id      = ` and `id = `
// tell them apart and shows whether an edit reformats what it should keep. [auth.office] has no
// [auth] header, so `auth` is an implicit table.
const char* const kInventory = R"(# Corvane inventory
groups = ["lab"]

[auth.office]
username = "netops"
secret = { backend = "keyring", key = "office" }

# --- Core ---
[[device]]
id      = "core-1"           # aligned by hand
host    = "10.0.0.1"
vendor  = "junos"
auth    = "office"

[[device]]
id = "core-2"
host = "10.0.0.2"
vendor = "nxos"
auth = "office"
# port = 2222

# --- API ---
[[api_session]]
id = "unifi"
)";

// The expected text is the inventory with one insertion, made at the newline that forms the blank
// line above "# --- API ---". The new entry brings its own blank line, and the old one then parts
// it from the API paragraph.
TEST(Edit, AppendedArrayEntryFollowsTheLastEntryWithABlankLine) {
    Document doc = parse(kInventory);
    auto devices = *doc.root().get("device")->as_array_of_tables();
    ASSERT_THAT(devices.push_back(Table{{"id", "edge-1"},
                                        {"host", "10.0.0.3"},
                                        {"port", 2222},
                                        {"tags", Value::array({"edge", "lab"})},
                                        {"auth", "office"}}),
                Succeeds());
    // The commented-out line stays with core-2; the "API" paragraph stays
    // with its header.
    const std::string expected = std::string(kInventory)
                                     .replace(std::string(kInventory).find("\n# --- API ---"), 0,
                                              "\n[[device]]\nid = \"edge-1\"\nhost = \"10.0.0.3\"\nport = "
                                              "2222\ntags = [\"edge\", \"lab\"]\nauth = \"office\"\n");
    EXPECT_EQ(doc.render(), expected);
    // The handle was taken before the push and still counts the new entry, so it reads the live
    // document and not a snapshot.
    EXPECT_EQ(devices.size(), 3u);
    expect_reads_back(doc);
}

// The entry's body is written anew: the hand alignment and the trailing "# aligned by hand" go,
// while "# --- Core ---" and the [[device]] line stay.
TEST(Edit, ReplacedArrayEntryKeepsItsPlaceAndTheCommentAboveIt) {
    Document doc = parse(kInventory);
    auto devices = *doc.root().get("device")->as_array_of_tables();
    ASSERT_THAT(
        devices.replace(
            0, Table{{"id", "core-1"}, {"host", "10.9.9.9"}, {"vendor", "junos"}, {"auth", "office"}}),
        Succeeds());
    std::string expected = kInventory;
    // The stretch swapped out starts below the header and ends with the newline of the auth line,
    // so the blank line before the second device is left alone.
    expected.replace(expected.find("id      = \"core-1\""),
                     std::string("id      = \"core-1\"           # aligned by hand\nhost    = "
                                 "\"10.0.0.1\"\nvendor  = \"junos\"\nauth    = \"office\"\n")
                         .size(),
                     "id = \"core-1\"\nhost = \"10.9.9.9\"\nvendor = \"junos\"\nauth = \"office\"\n");
    EXPECT_EQ(doc.render(), expected);
    expect_reads_back(doc);
}

TEST(Edit, ErasedArrayEntryTakesItsHeaderParagraphAlong) {
    Document doc = parse(kInventory);
    auto devices = *doc.root().get("device")->as_array_of_tables();
    ASSERT_THAT(devices.erase(1), Succeeds());
    std::string expected = kInventory;
    // Starts at the blank line above the second header. The cut runs up to the blank line before
    // the API paragraph, so "# port = 2222", which touches the entry's last key, goes with it.
    const std::size_t from = expected.find("\n[[device]]\nid = \"core-2\"");
    expected.erase(from, expected.find("\n# --- API ---") - from);
    EXPECT_EQ(doc.render(), expected);
    // Entry 0 goes last, which empties the array. The handle stays usable: size() is 0 and
    // push_back() below succeeds through it.
    ASSERT_THAT(devices.erase(0), Succeeds());
    EXPECT_EQ(devices.size(), 0u);
    expect_reads_back(doc);
    // The array is empty but still there: a new entry goes back where the
    // devices were, at the end of the document.
    ASSERT_THAT(devices.push_back(Table{{"id", "new"}}), Succeeds());
    expect_reads_back(doc);
    // With no entry left to follow, the new one lands after [[api_session]], the last text in the
    // document, and is set apart by a blank line.
    EXPECT_TRUE(doc.render().ends_with("id = \"unifi\"\n\n[[device]]\nid = \"new\"\n"));
}

// A comment block between two entries belongs to the entry below it, however
// blank lines surround it: replacing or erasing the entry above keeps it. Only
// lines that follow the entry's last key with no blank line go with the entry.
TEST(Edit, ACommentBlockBetweenEntriesBelongsToTheEntryBelow) {
    struct Case {
        const char* name;
        const char* between;   // the text between the first entry's key and the second header
        const char* replaced;  // what stays of it once the first entry is replaced
        const char* erased;    // and once it is erased
    };
    // In "no blank line" the comment touches both the key above and the header below, and the
    // header wins. In the last case the blank line divides the block: "# port = 2222" goes with
    // the first entry, and "\n# about b\n" stays.
    const Case cases[] = {
        {"blank lines on both sides", "\n# about b\n\n", "\n# about b\n\n", "\n# about b\n\n"},
        {"blank line above only", "\n# about b\n", "\n# about b\n", "\n# about b\n"},
        {"no blank line", "# about b\n", "# about b\n", "# about b\n"},
        {"two blocks", "\n# one\n\n# two\n\n", "\n# one\n\n# two\n\n", "\n# one\n\n# two\n\n"},
        {"a commented-out key of the first entry", "# port = 2222\n\n# about b\n", "\n# about b\n",
         "\n# about b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the first entry something above it, so that erasing can show what happens to the
        // blank line before its header.
        const std::string head = "[auth.lab]\nusername = \"u\"\n\n";
        const std::string text = head + "[[d]]\nid = \"a\"\n" + c.between + "[[d]]\nid = \"b\"\n";

        Document doc = parse(text);
        ASSERT_THAT(doc.root().get("d")->as_array_of_tables()->replace(0, Table{{"id", "a2"}}), Succeeds());
        EXPECT_EQ(doc.render(), head + "[[d]]\nid = \"a2\"\n" + c.replaced + "[[d]]\nid = \"b\"\n");
        expect_reads_back(doc);

        // Parsed afresh, so that the erase works on the original text and not on the result of the
        // replace.
        doc = parse(text);
        ASSERT_THAT(doc.root().get("d")->as_array_of_tables()->erase(0), Succeeds());
        // The entry takes the blank line above its header along.
        EXPECT_EQ(doc.render(),
                  "[auth.lab]\nusername = \"u\"\n" + std::string(c.erased) + "[[d]]\nid = \"b\"\n");
        expect_reads_back(doc);
    }
}

// After the last entry, a block set apart by a blank line is the document's,
// not the entry's.
TEST(Edit, ACommentBlockAfterTheLastEntryStaysWhenTheEntryGoes) {
    // Despite its wording, "# kept with a" goes when the entry goes, since no blank line parts it
    // from the key. The blank line after it begins the part that stays.
    Document doc = parse("[[d]]\nid = \"a\"\n# kept with a\n\n# end of file\n\n");
    ASSERT_THAT(doc.root().get("d")->as_array_of_tables()->erase(0), Succeeds());
    EXPECT_EQ(doc.render(), "\n# end of file\n\n");
    expect_reads_back(doc);
}

TEST(Edit, SetReplacesAValueInPlaceKeepingSpacingAndComment) {
    Document doc = parse(kInventory);
    auto core1 = *doc.root().get("device")->as_array_of_tables()->at(0);
    ASSERT_THAT(core1.set("id", "core-one"), Succeeds());
    std::string expected = kInventory;
    // 8 is the length of "core-1" with its quotes. The new value is two characters longer and the
    // spaces after it are kept, so the comment moves two columns to the right.
    expected.replace(expected.find("\"core-1\""), 8, "\"core-one\"");
    EXPECT_EQ(doc.render(), expected);
    // An absent key goes last in the table, with the table's indentation.
    ASSERT_THAT(core1.set("group", "dc1/row-a"), Succeeds());
    // The + 1 steps over the newline that ends the auth line, so the key lands above the blank
    // line and not below it. It is written with single spaces although its neighbours are aligned.
    expected.insert(expected.find("\n\n[[device]]\nid = \"core-2\"") + 1, "group = \"dc1/row-a\"\n");
    EXPECT_EQ(doc.render(), expected);
    expect_reads_back(doc);
}

// The comment on the key's own line goes with it, but the one on the line above stays and now
// stands over `b`.
TEST(Edit, RemovedKeyTakesOnlyItsLine) {
    Document doc = parse("[t]\n# about a\na = 1 # one\nb = 2\n");
    ASSERT_THAT(table(doc, "t").remove("a"), Succeeds());
    EXPECT_EQ(doc.render(), "[t]\n# about a\nb = 2\n");
    // The second removal must fail, which shows that the first took the key out of the model as
    // well as out of the text.
    EXPECT_THAT(table(doc, "t").remove("a"), FailsWithKind(EditErrorKind::not_found));
}

// The new line goes directly above the anchor's own line, below any comment there. So "# about c"
// ends up over `b`, and the two-space indentation of the table is taken over.
TEST(Edit, KeyInsertedBeforeAnotherTakesTheLineAboveIt) {
    Document doc = parse("[t]\n  a = 1   # one\n  # about c\n  c = 3\n");
    ASSERT_THAT(table(doc, "t").insert_before("c", "b", 2), Succeeds());
    EXPECT_EQ(doc.render(), "[t]\n  a = 1   # one\n  # about c\n  b = 2\n  c = 3\n");
    ASSERT_THAT(table(doc, "t").insert_before("a", "first", true), Succeeds());
    EXPECT_EQ(doc.render(), "[t]\n  first = true\n  a = 1   # one\n  # about c\n  b = 2\n  c = 3\n");
    // An anchor that is not a line of the table: after the last key.
    ASSERT_THAT(table(doc, "t").insert_before("nope", "z", 9), Succeeds());
    EXPECT_TRUE(doc.render().ends_with("  c = 3\n  z = 9\n"));
    // A duplicate key is refused even though the anchor `c` exists; the value already stored under
    // `b` is not overwritten.
    EXPECT_THAT(table(doc, "t").insert_before("c", "b", 0), FailsWithKind(EditErrorKind::key_exists));
    expect_reads_back(doc);
}

// An implicit table has no line of its own, so creating one leaves the rendered text as it was. It
// shows up in the text only through the headers of its sub-tables.
TEST(Edit, ImplicitTableIsCreatedWithoutAHeaderLine) {
    Document doc = parse("groups = []\n\n[[device]]\nid = \"a\"\n");
    auto auth = doc.root().get_or_insert_table("auth");
    ASSERT_THAT(auth, Succeeds());
    EXPECT_EQ(auth->style(), TableStyle::implicit);
    EXPECT_EQ(doc.render(), "groups = []\n\n[[device]]\nid = \"a\"\n");
    // `auth` has no text yet to stand next to, so its first sub-table goes to the end of the
    // document. The second then follows the first, and no [auth] line is written for either.
    ASSERT_THAT(auth->insert_table("office", Table{{"username", "me"},
                                                   {"secret", Value::inline_table({{"backend", "prompt"}})}}),
                Succeeds());
    ASSERT_THAT(auth->insert_table("lab", Table{{"username", "root"}}), Succeeds());
    EXPECT_EQ(doc.render(),
              "groups = []\n\n[[device]]\nid = \"a\"\n\n"
              "[auth.office]\nusername = \"me\"\nsecret = { backend = \"prompt\" }\n\n"
              "[auth.lab]\nusername = \"root\"\n");
    expect_reads_back(doc);
}

// Top-level keys have to stand above the first header, since a key below it would belong to that
// table. "# devices" touches the header and counts as part of it, so the key goes above the
// comment, with a blank line between. The second key joins the first without adding another blank
// line.
TEST(Edit, FirstTopLevelKeyIsSetApartFromTheTablesBelow) {
    Document doc = parse("# devices\n[[device]]\nid = \"a\"\n");
    ASSERT_THAT(doc.root().insert("groups", Value::array({"lab"})), Succeeds());
    ASSERT_THAT(doc.root().insert("more", 1), Succeeds());
    EXPECT_EQ(doc.render(), "groups = [\"lab\"]\nmore = 1\n\n# devices\n[[device]]\nid = \"a\"\n");
    // A blank line already there is enough.
    Document spaced = parse("# top\n\n[t]\n");
    // Here a blank line parts "# top" from the header, so the key goes right under the comment and
    // the existing blank line does the separating.
    ASSERT_THAT(spaced.root().insert("k", 1), Succeeds());
    EXPECT_EQ(spaced.render(), "# top\nk = 1\n\n[t]\n");
}

// The new header goes after [auth.a] and before [[device]], not at the end of the document, so the
// sub-tables of one parent stay together.
TEST(Edit, NewSubTableFollowsItsParentsExistingSubTables) {
    Document doc = parse("[auth.a]\nusername = \"x\"\n\n[[device]]\nid = \"d\"\n");
    ASSERT_THAT(table(doc, "auth").insert_table("b", Table{{"username", "y"}}), Succeeds());
    EXPECT_EQ(doc.render(),
              "[auth.a]\nusername = \"x\"\n\n[auth.b]\nusername = \"y\"\n\n[[device]]\nid = \"d\"\n");
    expect_reads_back(doc);
}

// A plain key needs a header to stand under, so the first one turns the implicit table into a
// header table. [a] is written above [a.b], and the blank line already there stays above the new
// header.
TEST(Edit, KeyOfAnImplicitTableGivesItAHeaderAboveItsSubTables) {
    Document doc = parse("top = 1\n\n[a.b]\nx = 1\n");
    ASSERT_THAT(table(doc, "a").insert("k", true), Succeeds());
    EXPECT_EQ(doc.render(), "top = 1\n\n[a]\nk = true\n\n[a.b]\nx = 1\n");
    EXPECT_EQ(table(doc, "a").style(), TableStyle::header);
    expect_reads_back(doc);
}

TEST(Edit, DottedTableGrowsWithDottedKeysNextToItsOwn) {
    Document doc = parse("[fruit]\napple.color = \"red\"\nname = \"x\"\n");
    auto apple = *table(doc, "fruit").get("apple")->as_table();
    EXPECT_EQ(apple.style(), TableStyle::dotted);
    // The new key is written with the `apple.` prefix right after the last key of `apple`, ahead
    // of `name`, rather than at the end of [fruit].
    ASSERT_THAT(apple.insert("shape", "round"), Succeeds());
    EXPECT_EQ(doc.render(), "[fruit]\napple.color = \"red\"\napple.shape = \"round\"\nname = \"x\"\n");
    // assign() replaces the whole content: both dotted lines go, and the new key takes their place
    // above `name`.
    ASSERT_THAT(apple.assign(Table{{"taste", "sweet"}}), Succeeds());
    EXPECT_EQ(doc.render(), "[fruit]\napple.taste = \"sweet\"\nname = \"x\"\n");
    // Such a table exists only through its dotted keys, so removing it removes those lines and
    // nothing else.
    ASSERT_THAT(table(doc, "fruit").remove("apple"), Succeeds());
    EXPECT_EQ(doc.render(), "[fruit]\nname = \"x\"\n");
    expect_reads_back(doc);
}

// The assigned Table is the complete new content, with nothing merged in. "# old" on the header
// line, "# inner" and all of [auth.x.extra] go; "# profile" above the header and the blank line
// before [other] stay.
TEST(Edit, AssignedHeaderTableDropsItsSubTablesAndInnerComments) {
    Document doc =
        parse("# profile\n[auth.x] # old\nusername = \"a\"\n# inner\n[auth.x.extra]\nk = 1\n\n[other]\n");
    ASSERT_THAT(table(doc, "auth").get("x")->as_table()->assign(Table{{"username", "b"}}), Succeeds());
    EXPECT_EQ(doc.render(), "# profile\n[auth.x]\nusername = \"b\"\n\n[other]\n");
    expect_reads_back(doc);
}

// `edit` gets its handle by value and still changes the document, because a TableRef refers to the
// document's table. A failed ASSERT inside a lambda ends only that lambda, so the checks after it
// still run.
struct InlineCase {
    const char* name;
    const char* before;
    std::function<void(TableRef)> edit;
    const char* after;
};

// Text already there keeps its form and only the new pair gets the conventional style, so `{x=1}`
// becomes `{x=1, y = 2}` with no padding added. An empty `{}` gains padding with its first key,
// and removing the only key gives `{}` again. Removing `a` takes every `a.` pair, even when there
// are several.
TEST(Edit, InlineTablesKeepTheirSpacing) {
    const InlineCase cases[] = {
        {"insert", "p = { x = 1, y = 2 }\n", [](TableRef t) { ASSERT_THAT(t.insert("z", 3), Succeeds()); },
         "p = { x = 1, y = 2, z = 3 }\n"},
        {"insert into compact", "p = {x=1}\n", [](TableRef t) { ASSERT_THAT(t.insert("y", 2), Succeeds()); },
         "p = {x=1, y = 2}\n"},
        {"insert into empty", "p = {}\n", [](TableRef t) { ASSERT_THAT(t.insert("a", "b"), Succeeds()); },
         "p = { a = \"b\" }\n"},
        {"remove first", "p = { x = 1, y = 2 }\n", [](TableRef t) { ASSERT_THAT(t.remove("x"), Succeeds()); },
         "p = { y = 2 }\n"},
        {"remove last", "p = { x = 1, y = 2 }\n", [](TableRef t) { ASSERT_THAT(t.remove("y"), Succeeds()); },
         "p = { x = 1 }\n"},
        {"remove only", "p = { x = 1 }\n", [](TableRef t) { ASSERT_THAT(t.remove("x"), Succeeds()); },
         "p = {}\n"},
        {"remove dotted", "p = { a.b = 1, a.c = 2, d = 3 }\n",
         [](TableRef t) { ASSERT_THAT(t.remove("a"), Succeeds()); }, "p = { d = 3 }\n"},
        {"insert into dotted", "p = { a.b = 1, d = 3 }\n",
         [](TableRef t) { ASSERT_THAT(t.get("a")->as_table()->insert("c", 2), Succeeds()); },
         "p = { a.b = 1, a.c = 2, d = 3 }\n"},
        {"sub-table is inline", "p = { x = 1 }\n",
         [](TableRef t) {
             // The new table is written inline too, because TOML does not let a header add to an
             // inline table.
             ASSERT_THAT(t.insert_table("s", Table{{"k", 1}}), Succeeds());
         },
         "p = { x = 1, s = { k = 1 } }\n"},
        {"assign", "p = { x = 1, y = 2 } # keep\n",
         [](TableRef t) {
             // The trailing comment stands outside the braces, so it survives even though
             // everything inside them is replaced.
             ASSERT_THAT(t.assign(Table{{"backend", "env"}, {"var", "X"}}), Succeeds());
         },
         "p = { backend = \"env\", var = \"X\" } # keep\n"},
    };
    for (const InlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(c.before);
        // Inline forms count as values, so the table is reached through value() and not through
        // get().
        c.edit(*doc.root().value("p")->as_table());
        EXPECT_EQ(doc.render(), c.after);
        expect_reads_back(doc);
    }
}

// Works like InlineCase, with `edit` taking the array found under the key `a`.
struct ArrayCase {
    const char* name;
    const char* before;
    std::function<void(ArrayRef)> edit;
    const char* after;
};

TEST(Edit, ArraysGrowAndShrinkInTheirOwnLayout) {
    // The two helpers return lambdas that outlive the call, so the value and the index are
    // captured by copy; a reference to the parameter would dangle.
    const auto push = [](Value v) { return [v](ArrayRef a) { ASSERT_THAT(a.push_back(v), Succeeds()); }; };
    const auto erase = [](std::size_t i) { return [i](ArrayRef a) { ASSERT_THAT(a.erase(i), Succeeds()); }; };
    // In "push after comment" the comma has to go in front of "# two", since behind it the comma
    // would be part of the comment. "push empty lines" has no element whose indentation could be
    // followed, so the new one gets four spaces. A trailing comma is neither added nor dropped:
    // `[1, 2,]` becomes `[1, 2, 3,]`, and erasing the last line of a list that had one leaves one.
    const ArrayCase cases[] = {
        {"push one line", "a = [\"x\", \"y\"]\n", push("z"), "a = [\"x\", \"y\", \"z\"]\n"},
        {"push padded", "a = [ 1, 2 ]\n", push(3), "a = [ 1, 2, 3 ]\n"},
        {"push single", "a = [1]\n", push(2), "a = [1, 2]\n"},
        {"push empty", "a = []\n", push("x"), "a = [\"x\"]\n"},
        {"push empty padded", "a = [ ]\n", push(1), "a = [1]\n"},
        {"push trailing comma", "a = [1, 2,]\n", push(3), "a = [1, 2, 3,]\n"},
        {"push lines with trailing comma", "a = [\n  1,\n  2,\n]\n", push(3), "a = [\n  1,\n  2,\n  3,\n]\n"},
        {"push lines", "a = [\n  1,\n  2\n]\n", push(3), "a = [\n  1,\n  2,\n  3\n]\n"},
        {"push after comment", "a = [\n  1,\n  2 # two\n]\n", push(3), "a = [\n  1,\n  2, # two\n  3\n]\n"},
        {"push empty lines", "a = [\n  # none yet\n]\n", push(1), "a = [\n  # none yet\n    1\n]\n"},
        {"erase middle", "a = [1, 2, 3]\n", erase(1), "a = [1, 3]\n"},
        {"erase first", "a = [1, 2, 3]\n", erase(0), "a = [2, 3]\n"},
        {"erase last", "a = [ 1, 2, 3 ]\n", erase(2), "a = [ 1, 2 ]\n"},
        {"erase only", "a = [ 1 ]\n", erase(0), "a = []\n"},
        {"erase last line", "a = [\n  1,\n  2\n]\n", erase(1), "a = [\n  1\n]\n"},
        {"erase keeps trailing comma", "a = [\n  1,\n  2,\n]\n", erase(1), "a = [\n  1,\n]\n"},
        {"replace", "a = [ 1 , 2 ] # c\n", [](ArrayRef a) { ASSERT_THAT(a.replace(0, "one"), Succeeds()); },
         "a = [ \"one\" , 2 ] # c\n"},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc = parse(c.before);
        // The array's text is checked as a whole line, so a stray change after the closing
        // bracket, such as to the comment in "replace", shows as well.
        c.edit(*doc.root().value("a")->as_array());
        EXPECT_EQ(doc.render(), c.after);
        expect_reads_back(doc);
    }
}

// Covers the key line, the blank line and the lines of the new entry. A single bare \n among them
// would make the comparison fail.
TEST(Edit, NewLinesFollowTheDocumentsLineEnding) {
    Document doc = parse("a = 1\r\n\r\n[[t]]\r\nx = 1\r\n");
    ASSERT_THAT(doc.root().insert("b", 2), Succeeds());
    ASSERT_THAT(doc.root().get("t")->as_array_of_tables()->push_back(Table{{"x", 2}}), Succeeds());
    EXPECT_EQ(doc.render(), "a = 1\r\nb = 2\r\n\r\n[[t]]\r\nx = 1\r\n\r\n[[t]]\r\nx = 2\r\n");
    expect_reads_back(doc);
}

TEST(Edit, TextAddedAfterALastLineWithoutLineEndingStartsOnANewLine) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The unfinished line must be ended first: glued on, `[[d]]` would make `k = 1` invalid or
    // vanish into a comment. After that comes the usual blank line. An empty document gets
    // neither, so its text begins with the header.
    const Case cases[] = {
        {"[t]\nk = 1", "[t]\nk = 1\n\n[[d]]\nid = 1\n"},
        {"[t]", "[t]\n\n[[d]]\nid = 1\n"},
        {"k = 1 # c", "k = 1 # c\n\n[[d]]\nid = 1\n"},
        {"# only a comment", "# only a comment\n\n[[d]]\nid = 1\n"},
        {"", "[[d]]\nid = 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Document doc = parse(c.before);
        auto d = doc.root().get_or_insert_array_of_tables("d");
        ASSERT_THAT(d, Succeeds());
        ASSERT_THAT(d->push_back(Table{{"id", 1}}), Succeeds());
        EXPECT_EQ(doc.render(), c.after);
        expect_reads_back(doc);
    }
    // A key, unlike a header, gets no blank line before it: the comment's line is ended and the
    // key follows directly.
    Document doc = parse("# header comment\n# more");
    ASSERT_THAT(doc.root().insert("k", "v"), Succeeds());
    EXPECT_EQ(doc.render(), "# header comment\n# more\nk = \"v\"\n");
}

// Unquoted, `dotted.name` would mean a table `name` inside a table `dotted`, and an empty key
// could not be written at all. The last key is inserted after the table but still rendered above
// its header, where top-level keys belong.
TEST(Edit, KeysThatCannotBeBareAreQuoted) {
    Document doc = parse("");
    ASSERT_THAT(doc.root().insert("has space", 1), Succeeds());
    ASSERT_THAT(doc.root().insert_table("dotted.name", Table{{"", "empty key"}}), Succeeds());
    ASSERT_THAT(doc.root().insert("quote\"d", 2), Succeeds());
    EXPECT_EQ(doc.render(),
              "\"has space\" = 1\n\"quote\\\"d\" = 2\n\n[\"dotted.name\"]\n\"\" = \"empty key\"\n");
    expect_reads_back(doc);
}

TEST(Edit, RefusedEditsChangeNothing) {
    Document doc = parse(kInventory);
    const std::string before = doc.render();
    TableRef root = doc.root();
    auto devices = *root.get("device")->as_array_of_tables();
    // `secret` is an inline table, so it is fetched with value(); the insert_array_of_tables()
    // check below needs one.
    auto secret = *table(doc, "auth").get("office")->as_table()->value("secret")->as_table();
    EXPECT_THAT(root.insert("groups", 1), FailsWithKind(EditErrorKind::key_exists));
    EXPECT_THAT(root.insert_table("device"), FailsWithKind(EditErrorKind::key_exists));
    // set() replaces values, as with `groups` elsewhere, but does not turn an array of tables into
    // a value.
    EXPECT_THAT(root.set("device", 1), FailsWithKind(EditErrorKind::not_allowed));
    EXPECT_THAT(root.remove("nothing"), FailsWithKind(EditErrorKind::not_found));
    // 0xff cannot occur in UTF-8, and 0xc0 0xaf on the next line is an overlong form of "/". The
    // first tests the value and the second the key.
    EXPECT_THAT(root.insert("bad", std::string("\xff")), FailsWithKind(EditErrorKind::invalid_value));
    EXPECT_THAT(root.insert(std::string("\xc0\xaf"), 1), FailsWithKind(EditErrorKind::invalid_value));
    // 2023 is not a leap year, so February 29 does not exist. The next two calls go just past a
    // limit: second 60, and an offset of 1440 minutes, a full day.
    EXPECT_THAT(root.insert("day", Date{2023, 2, 29}), FailsWithKind(EditErrorKind::invalid_value));
    EXPECT_THAT(root.insert("t", Time{12, 0, 60, 0}), FailsWithKind(EditErrorKind::invalid_value));
    EXPECT_THAT(root.insert("dt", DateTime{{2024, 1, 1}, {0, 0, 0, 0}, 24 * 60}),
                FailsWithKind(EditErrorKind::invalid_value));
    // A Table can be built with the same key twice; the duplicate is refused when the Table is put
    // into the document.
    EXPECT_THAT(devices.push_back(Table{{"id", "a"}, {"id", "b"}}), FailsWithKind(EditErrorKind::key_exists));
    // With two entries the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_THAT(devices.erase(2), FailsWithKind(EditErrorKind::out_of_range));
    EXPECT_THAT(devices.replace(7, Table{}), FailsWithKind(EditErrorKind::out_of_range));
    // An inline table has no place for [[x]] headers. The next call is refused for another reason:
    // `groups` exists, but as a value, so there is no array of tables to hand back.
    EXPECT_THAT(secret.insert_array_of_tables("x"), FailsWithKind(EditErrorKind::not_allowed));
    EXPECT_THAT(root.get_or_insert_array_of_tables("groups"), FailsWithKind(EditErrorKind::not_allowed));
    // One comparison after all the calls is enough, as a partial change left by one of them would
    // still be in the text.
    EXPECT_EQ(doc.render(), before);
}

TEST(Edit, HandlesToRemovedPartsGoStale) {
    Document doc = parse(kInventory);
    auto devices = *doc.root().get("device")->as_array_of_tables();
    auto core1 = *devices.at(0);
    auto host = *core1.value("host");
    // Removing the array makes the handles at each depth below it stale: the array, one of its
    // entries and a value in that entry. Using one afterwards gives an error of kind `stale`.
    ASSERT_THAT(doc.root().remove("device"), Succeeds());
    EXPECT_FALSE(devices.valid());
    EXPECT_FALSE(core1.valid());
    EXPECT_FALSE(host.valid());
    EXPECT_THAT(core1.insert("x", 1), FailsWithKind(EditErrorKind::stale));
    EXPECT_THAT(devices.push_back(Table{}), FailsWithKind(EditErrorKind::stale));
    // Other handles are unaffected.
    EXPECT_THAT(table(doc, "auth").insert_table("new", Table{{"username", "u"}}), Succeeds());
    expect_reads_back(doc);
}

TEST(Edit, HandlesFollowTheDocumentWhenItMoves) {
    auto parsed = Document::parse(kInventory);
    ASSERT_THAT(parsed, Succeeds());
    // Taken from the document before it is moved. The push below goes through this handle and has
    // to show up in `moved`.
    auto devices = *parsed->root().get("device")->as_array_of_tables();
    Document moved = std::move(*parsed);
    ASSERT_THAT(devices.push_back(Table{{"id", "after-move"}}), Succeeds());
    EXPECT_TRUE(moved.render().ends_with(
        "[[device]]\nid = \"after-move\"\n\n# --- API ---\n[[api_session]]\nid = \"unifi\"\n"))
        << moved.render();
}

// Checks both ways of copying: construction, after which edits of the copy leave the original's
// text alone, and assignment over a document that already has content.
TEST(Edit, CopiesAreIndependent) {
    Document original = parse(kInventory);
    Document copy = original;
    ASSERT_THAT(copy.root().get("device")->as_array_of_tables()->erase(0), Succeeds());
    ASSERT_THAT(copy.root().set("groups", Value::array({})), Succeeds());
    EXPECT_EQ(original.render(), kInventory);
    EXPECT_NE(copy.render(), kInventory);
    original = copy;
    EXPECT_EQ(original.render(), copy.render());
}

// What the inventory editor's shape test reads: header forms are tables and
// arrays of tables, inline forms are values.
TEST(Edit, ItemsTellHeaderFormsFromInlineForms) {
    Document headers = parse("groups = [\"a\"]\n[auth.x]\nusername = \"u\"\n[[device]]\nid = \"d\"\n");
    EXPECT_TRUE(headers.root().get("device")->is_array_of_tables());
    EXPECT_TRUE(headers.root().get("auth")->is_table());
    // Only [auth.x] is written, so `auth` itself is implicit, yet is_table() holds for it just as
    // for a table with a header.
    EXPECT_EQ(headers.root().get("auth")->as_table()->style(), TableStyle::implicit);
    EXPECT_EQ(headers.root().value("groups")->type(), ValueType::array);

    // The same keys with their forms exchanged: `device` and `auth` are inline, and `groups` is a
    // header table. An array whose elements are tables is still a plain array value here, so
    // as_array_of_tables() is empty for it.
    Document inline_forms =
        parse("device = [{ id = \"d\" }]\nauth = { x = { username = \"u\" } }\n[groups]\n");
    EXPECT_EQ(inline_forms.root().value("device")->type(), ValueType::array);
    EXPECT_FALSE(inline_forms.root().get("device")->as_array_of_tables().has_value());
    EXPECT_EQ(inline_forms.root().value("auth")->type(), ValueType::inline_table);
    EXPECT_FALSE(inline_forms.root().get("auth")->as_table().has_value());
    EXPECT_TRUE(inline_forms.root().get("groups")->is_table());
}

TEST(Edit, TableThatDottedKeysDefinedBelowAHeaderStaysDotted) {
    // [a.b.c] creates a.b; the dotted key in [a] then defines it, so a new
    // key of a.b must be dotted too: a [a.b] header would be refused.
    Document doc = parse("[a.b.c]\nx = 1\n\n[a]\nb.d = 2\n");
    auto b = *table(doc, "a").get("b")->as_table();
    EXPECT_EQ(b.style(), TableStyle::dotted);
    ASSERT_THAT(b.insert("e", 3), Succeeds());
    EXPECT_EQ(doc.render(), "[a.b.c]\nx = 1\n\n[a]\nb.d = 2\nb.e = 3\n");
    // The layout of the new sub-table is not pinned down; what counts is that both readers accept
    // the text and find the values of the model in it.
    ASSERT_THAT(b.insert_table("f", Table{{"g", 4}}), Succeeds());
    expect_reads_back(doc);
}

// In TOML, [[a.b]] and [a.c] belong to the nearest [[a]] above them. Both new parts must therefore
// go before the second [[a]]; written after it, they would become part of the entry with n = 2.
TEST(Edit, NestedArrayOfTablesEntryStaysInsideItsParentEntry) {
    Document doc = parse("[[a]]\nn = 1\n[[a.b]]\nm = 1\n\n[[a]]\nn = 2\n");
    auto first = *doc.root().get("a")->as_array_of_tables()->at(0);
    ASSERT_THAT(first.get("b")->as_array_of_tables()->push_back(Table{{"m", 2}}), Succeeds());
    ASSERT_THAT(first.insert_table("c", Table{{"k", 1}}), Succeeds());
    EXPECT_EQ(doc.render(),
              "[[a]]\nn = 1\n[[a.b]]\nm = 1\n\n[[a.b]]\nm = 2\n\n[a.c]\nk = 1\n\n[[a]]\nn = 2\n");
    expect_reads_back(doc);
}

}  // namespace
}  // namespace corvane::toml_edit
