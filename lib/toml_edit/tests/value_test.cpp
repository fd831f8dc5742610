// Typed access decodes values as TOML defines them (and as toml++ reads
// them); new values are written in the conventional spelling and read back
// equal; positions name the lines of items, also after edits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "testing/expected.hpp"

namespace corvane::toml_edit {
namespace {

using corvane::testing::Succeeds;

// One spelling and the value it must decode to. The text is also what raw() must give back, so it
// has no spaces around it.
struct DecodeCase {
    const char* toml;  // the value as written after "v = "
    Value expected;
};

// Each spelling is checked three ways: against the expected value, against its own raw text, and
// against what toml++ makes of the same line.
TEST(Value, DecodesEveryKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // A line-ending backslash drops the newline and the blanks and empty lines after it, so the
    // two pieces become "joined here". Quotes next to a closing delimiter belong to the text: five
    // at the end leave two. The integer cases include both ends of the 64-bit range, and 1e-400
    // underflows to 0.0. Offsets are minutes: -07:00 is -420 and +05:30 is 5 * 60 + 30 = 330. A
    // fraction is cut to nanoseconds, so the ten digits .1234567891 give 123456789. The dotted key
    // a.b inside braces becomes a table within a table.
    const DecodeCase cases[] = {
        {R"("tab\there \"q\" \\ \u00E9 \U0001F600")", "tab\there \"q\" \\ \u00e9 \U0001F600"},
        {R"('C:\path\no escapes')", "C:\\path\\no escapes"},
        {"\"\"\"\nfirst newline trimmed\nsecond\"\"\"", "first newline trimmed\nsecond"},
        {"\"\"\"\\\n    joined \\\n\n   here\"\"\"", "joined here"},
        {"\"\"\"two quotes at the end\"\"\"\"\"", "two quotes at the end\"\""},
        {"\"\"\"crlf\r\nline\"\"\"", "crlf\nline"},
        {"'''\nliteral\nlines'''", "literal\nlines"},
        {"''''quoted''''", "'quoted'"},
        {"1_000_000", 1000000},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"0xdead_BEEF", 0xDEADBEEF},
        {"0o755", 0755},
        {"0b1101", 13},
        {"-0", 0},
        {"6.626e-34", 6.626e-34},
        {"224_617.445_991", 224617.445991},
        {"1e06", 1e6},
        {"-2E-2", -0.02},
        {"1e-400", 0.0},
        {"-inf", -inf},
        {"+inf", inf},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"true", true},
        {"false", false},
        {"1979-05-27T07:32:00Z", DateTime{{1979, 5, 27}, {7, 32, 0, 0}, 0}},
        {"1979-05-27 00:32:00.999999-07:00", DateTime{{1979, 5, 27}, {0, 32, 0, 999999000}, -420}},
        {"1979-05-27t07:32:00.1234567891+05:30", DateTime{{1979, 5, 27}, {7, 32, 0, 123456789}, 330}},
        {"1979-05-27T07:32:00", DateTime{{1979, 5, 27}, {7, 32, 0, 0}, std::nullopt}},
        {"2000-02-29", Date{2000, 2, 29}},
        {"07:32:00.5", Time{7, 32, 0, 500000000}},
        {"[ 1, 'two', [3.5], { four = 4 } ]",
         Value::array({1, "two", Value::array({3.5}), Value::inline_table({{"four", 4}})})},
        {"{ a.b = 1, c = [] }",
         Value::inline_table({{"a", Value::inline_table({{"b", 1}})}, {"c", Value::array({})}})},
    };
    for (const DecodeCase& c : cases) {
        // All cases share the assertions below, so the trace is what tells which spelling failed.
        SCOPED_TRACE(c.toml);
        const std::string text = std::string("v = ") + c.toml + "\n";
        auto doc = Document::parse(text);
        // ASSERT leaves the test at the first failure, which protects the dereferences below but
        // also skips the remaining cases.
        ASSERT_THAT(doc, Succeeds());
        const ValueRef v = *doc->root().value("v");
        EXPECT_EQ(v.type(), c.expected.type());
        // The nan case can pass only because Value's operator== counts two NaNs as equal.
        EXPECT_EQ(v.to_value(), c.expected);
        // raw() keeps the spelling as written: 1_000_000 retains its underscores although it
        // decodes to 1000000.
        EXPECT_EQ(v.raw(), c.toml);
        // toml++ reads the same.
        const auto reference = testing::reference_value(text);
        // Must hold before the optional is dereferenced; it is empty when toml++ refuses the text.
        ASSERT_TRUE(reference.has_value());
        // The reference comes back with its keys sorted, so the root table is sorted the same way
        // before comparing.
        EXPECT_EQ(testing::sorted(doc->root().to_value()), *reference);
    }
}

// Accessors do not convert between kinds: asking the integer 1 for a float, or a local date-time
// for its date, gives nothing.
TEST(Value, TypedAccessorsAnswerOnlyForTheirKind) {
    auto doc = Document::parse(
        "s = 'x'\ni = 1\nf = 1.5\nb = true\nd = 2024-01-02\nt = 10:00:00\ndt = 2024-01-02T10:00:00\na = [1]\n"
        "m = \"\"\"y\"\"\"\nl = '''z'''\n");
    ASSERT_THAT(doc, Succeeds());
    TableRef root = doc->root();
    EXPECT_EQ(root.value("s")->as_string(), "x");
    EXPECT_EQ(root.value("s")->as_integer(), std::nullopt);
    EXPECT_EQ(root.value("i")->as_integer(), 1);
    EXPECT_EQ(root.value("i")->as_float(), std::nullopt);
    EXPECT_EQ(root.value("i")->as_string(), std::nullopt);
    EXPECT_EQ(root.value("f")->as_float(), 1.5);
    EXPECT_EQ(root.value("b")->as_bool(), true);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(root.value("d")->as_date(), (Date{2024, 1, 2}));
    EXPECT_EQ(root.value("d")->as_date_time(), std::nullopt);
    EXPECT_EQ(root.value("t")->as_time(), (Time{10, 0, 0, 0}));
    EXPECT_EQ(root.value("dt")->as_date_time(), (DateTime{{2024, 1, 2}, {10, 0, 0, 0}, std::nullopt}));
    EXPECT_EQ(root.value("dt")->as_date(), std::nullopt);
    EXPECT_FALSE(root.value("a")->as_table().has_value());
    EXPECT_EQ(root.value("a")->as_array()->size(), 1u);
    // The style tells apart strings that decode alike, and is absent for a value that is not a
    // string.
    EXPECT_EQ(root.value("s")->string_style(), StringStyle::literal);
    EXPECT_EQ(root.value("m")->string_style(), StringStyle::multi_line_basic);
    EXPECT_EQ(root.value("l")->string_style(), StringStyle::multi_line_literal);
    EXPECT_EQ(root.value("i")->string_style(), std::nullopt);
    // The item from get() answers like the value from value(): an array is not a table through
    // either.
    EXPECT_FALSE(root.get("a")->as_table().has_value());
}

// The text is the exact spelling expected from format_value and, after "v = ", from a rendered
// document.
struct FormatCase {
    Value value;
    const char* text;
};

// Every value goes through format_value, then through insert, render and parse, and finally
// through toml++, so a spelling that only toml_edit understands would fail.
TEST(Value, NewValuesAreWrittenConventionallyAndReadBackEqual) {
    const FormatCase cases[] = {
        {"plain", R"("plain")"},
        {"quote \" backslash \\ tab \t newline \n bell \x07 del \x7f",
         R"("quote \" backslash \\ tab \t newline \n bell \u0007 del \u007F")"},
        {"ünïcödé ✓", R"("ünïcödé ✓")"},
        {42, "42"},
        {-7, "-7"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {-0.0, "-0.0"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {false, "false"},
        {Date{2024, 2, 29}, "2024-02-29"},
        {Time{7, 5, 3, 120000000}, "07:05:03.12"},
        {DateTime{{1979, 5, 27}, {7, 32, 0, 0}, 0}, "1979-05-27T07:32:00Z"},
        {DateTime{{1979, 5, 27}, {7, 32, 0, 1}, -420}, "1979-05-27T07:32:00.000000001-07:00"},
        {DateTime{{1979, 5, 27}, {7, 32, 0, 0}, std::nullopt}, "1979-05-27T07:32:00"},
        {Value::array({"a", "b"}), R"(["a", "b"])"},
        {Value::array({}), "[]"},
        {Value::inline_table({{"backend", "ssh_key"},
                              {"path", "/k"},
                              {"passphrase", Value::inline_table({{"backend", "keyring"}, {"key", "pp"}})}}),
         R"({ backend = "ssh_key", path = "/k", passphrase = { backend = "keyring", key = "pp" } })"},
        {Value::inline_table({}), "{}"},
        {Value::inline_table({{"needs quotes", 1}}), R"({ "needs quotes" = 1 })"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_value(c.value), c.text);
        // A fresh document for each case, so the rendered text is exactly the one line for v.
        Document doc;
        ASSERT_THAT(doc.root().insert("v", c.value), Succeeds());
        const std::string text = doc.render();
        EXPECT_EQ(text, std::string("v = ") + c.text + "\n");
        auto again = Document::parse(text);
        ASSERT_THAT(again, Succeeds());
        // Compared without sorting: inline table entries must come back in the order they were
        // given, because Value compares them in order.
        EXPECT_EQ(again->root().value("v")->to_value(), c.value);
        const auto reference = testing::reference_value(text);
        ASSERT_TRUE(reference.has_value()) << testing::reference_parse(text).error;
        // Here the expected value is sorted, as the reference is: passphrase comes before path,
        // unlike in the order written.
        EXPECT_EQ(*reference, testing::sorted(Value::inline_table({{"v", c.value}})));
    }
}

// A dot in a bare key would separate two keys, an empty key would leave nothing before the equals
// sign, and non-ASCII letters are quoted but not escaped.
TEST(Value, KeysAreBareWhenTheyCanBe) {
    EXPECT_EQ(format_key("device"), "device");
    EXPECT_EQ(format_key("a-b_c9"), "a-b_c9");
    EXPECT_EQ(format_key("a.b"), "\"a.b\"");
    EXPECT_EQ(format_key(""), "\"\"");
    EXPECT_EQ(format_key("ключ"), "\"ключ\"");
}

// A table made by a header reports the header's line, not that of the comment above it; one made
// by a dotted key reports the line of that key.
TEST(Position, ItemsReportTheirLines) {
    auto doc = Document::parse(
        "# top\n"         // 1
        "a = 1\n"         // 2
        "arr = [\n"       // 3
        "  1,\n"          // 4
        "  { x = 2 },\n"  // 5
        "]\n"             // 6
        "dotted.k = 1\n"  // 7
        "\n"              // 8
        "# about t\n"     // 9
        "[t]\n"           // 10
        "b = 'x'\n"       // 11
        "[[aot]]\n"       // 12
        "[[aot]]\n"       // 13
        "c = 3\n"         // 14
        "[impl.sub]\n");  // 15
    ASSERT_THAT(doc, Succeeds());
    TableRef root = doc->root();
    EXPECT_EQ(root.line(), 1u);
    EXPECT_EQ(root.get("a")->line(), 2u);
    EXPECT_EQ(root.value("arr")->line(), 3u);
    EXPECT_EQ(root.value("arr")->as_array()->at(1)->line(), 5u);
    EXPECT_EQ(root.value("arr")->as_array()->at(1)->as_table()->line(), 5u);
    EXPECT_EQ(root.get("dotted")->as_table()->line(), 7u);
    EXPECT_EQ(root.get("t")->line(), 10u);
    EXPECT_EQ(root.get("t")->as_table()->get("b")->line(), 11u);
    // The array of tables reports its first [[aot]] header; its second element, below, reports its
    // own.
    EXPECT_EQ(root.get("aot")->line(), 12u);
    EXPECT_EQ(root.get("aot")->as_array_of_tables()->at(1)->line(), 13u);
    EXPECT_EQ(root.get("aot")->as_array_of_tables()->at(1)->value("c")->line(), 14u);
    // impl exists only through [impl.sub] and has no header of its own, hence no line.
    EXPECT_EQ(root.get("impl")->line(), std::nullopt);
    EXPECT_EQ(root.get("impl")->as_table()->get("sub")->line(), 15u);

    // Lines follow the text as edited: b goes after the last root key (line
    // 7), the four lines of arr go.
    ASSERT_THAT(root.insert("b", 2), Succeeds());
    ASSERT_THAT(root.remove("arr"), Succeeds());
    EXPECT_EQ(root.get("b")->line(), 4u);
    EXPECT_EQ(root.get("t")->line(), 7u);
}

// Errors are located at the offending spot, and toml++ must refuse each of these texts too.
TEST(Position, ParseErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"a = 1\nb = \"x\\q\"\n", 2, 7}, {"a = 'ünï' x\n", 1, 11},     {"a = 1\r\nb = 2\r\nb = 3\r\n", 3, 1},
        {"[t]\nx = 1\n\n[t]\n", 4, 1},   {"a = [\n  1,\n  2\n", 1, 5}, {"a = \"\xff\"", 1, 6},
    };
    // Pins the whole message: the position first, then the detail.
    EXPECT_EQ(Document::parse(cases[0].text).error().message(),
              "line 2, column 7: invalid escape sequence \\q");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto doc = Document::parse(c.text);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error().line(), c.line);
        EXPECT_EQ(doc.error().column(), c.column);
        EXPECT_FALSE(testing::reference_parse(c.text).table.has_value());
    }
}

TEST(Position, NestingLimitsAreEnforced) {
    // Builds arrays inside one another: depth 2 gives "a = [[]]".
    const auto nested = [](std::size_t depth) {
        return "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    };
    // 256 arrays are the deepest accepted and 257 are refused; toml++ draws the line at the same
    // depth.
    EXPECT_TRUE(Document::parse(nested(256)).has_value());
    EXPECT_TRUE(testing::reference_parse(nested(256)).table.has_value());
    const auto deep = Document::parse(nested(257));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().line(), 1u);
    EXPECT_FALSE(testing::reference_parse(nested(257)).table.has_value());

    // Tables nested through long keys: toml++ crashes on tens of thousands of
    // levels, so toml_edit stops at 1000.
    const auto key_of_depth = [](std::size_t depth) {
        // The key starts with one part, so the loop runs from 1: depth 3 gives "k.k.k".
        std::string key = "k";
        for (std::size_t i = 1; i < depth; ++i) key += ".k";
        return key;
    };
    EXPECT_TRUE(Document::parse("[" + key_of_depth(1000) + "]\n").has_value());
    // Each text makes 1001 nested tables, one too many. In a key-value the last part names the
    // value, not a table, so 1002 parts make 1001 tables. The inline table of a is one level and
    // the 1001 parts in it add 1000. A header of 600 and a key of 402 parts add up to 600 + 401,
    // so the limit covers both together.
    const std::string too_deep[] = {
        "[" + key_of_depth(1001) + "]\n",
        "\n" + key_of_depth(1002) + " = 1\n",
        "a = { " + key_of_depth(1001) + " = 1 }\n",
        "[" + key_of_depth(600) + "]\n" + key_of_depth(402) + " = 1\n",
    };
    for (const std::string& text : too_deep) {
        const auto doc = Document::parse(text);
        ASSERT_FALSE(doc.has_value());
        EXPECT_THAT(doc.error().detail(), ::testing::HasSubstr("nested more than 1000 levels"));
    }
}

}  // namespace
}  // namespace corvane::toml_edit
