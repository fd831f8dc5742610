// The conformance corpus (fuzz/corpus, also the fuzzer's seeds): valid
// documents render back byte for byte and read as toml++ reads them; invalid
// ones are refused at the line their first comment names, and by toml++ too.

#include <gtest/gtest.h>

#include <charconv>

#include "support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::toml_edit {
namespace {

using corvane::testing::read_file;
using testing::corpus_files;
using testing::reference_parse;
using testing::reference_value;
using testing::sorted;

TEST(Corpus, ValidDocumentsRenderByteForByteAndReadLikeTheReference) {
    const auto files = corpus_files("valid");
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string text = read_file(path);
        auto doc = Document::parse(text);
        ASSERT_THAT(doc, corvane::testing::Succeeds());
        EXPECT_EQ(doc->render(), text);
        const auto expected = reference_value(text);
        ASSERT_TRUE(expected.has_value()) << reference_parse(text).error;
        EXPECT_EQ(sorted(doc->root().to_value()), *expected);
    }
}

TEST(Corpus, InvalidDocumentsAreRefusedAtTheirLineAndByTheReference) {
    const auto files = corpus_files("invalid");
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string text = read_file(path);
        // First line: "# expect error on line N: why".
        const std::string_view marker = "# expect error on line ";
        ASSERT_TRUE(text.starts_with(marker));
        std::size_t expected_line = 0;
        std::from_chars(text.data() + marker.size(), text.data() + text.size(), expected_line);

        const auto doc = Document::parse(text);
        ASSERT_FALSE(doc.has_value()) << "accepted; renders as:\n" << doc->render();
        EXPECT_EQ(doc.error().line(), expected_line) << doc.error().message();
        EXPECT_FALSE(doc.error().detail().empty());
        EXPECT_FALSE(reference_parse(text).table.has_value()) << "toml++ accepts it";
    }
}

// Every file of the corpus, including inputs the fuzzer found: toml_edit
// accepts exactly what toml++ accepts, renders it unchanged and reads the
// same values from it.
TEST(Corpus, AcceptsExactlyWhatTheReferenceAccepts) {
    for (const auto& path : corpus_files("")) {
        SCOPED_TRACE(path.lexically_relative(testing::corpus_dir()).string());
        const std::string text = read_file(path);
        auto doc = Document::parse(text);
        const auto reference = reference_parse(text);
        EXPECT_EQ(doc.has_value(), reference.table.has_value())
            << (doc ? "toml++: " + reference.error : "toml_edit: " + doc.error().message());
        if (doc && reference.table) {
            EXPECT_EQ(doc->render(), text);
            EXPECT_EQ(sorted(doc->root().to_value()), sorted(reference::table_to_value(*reference.table)));
        }
    }
}

// The one known difference: toml++ accepts a [header] for a table that
// dotted keys already defined when those keys only made sub-tables of it.
// TOML 1.0 forbids defining a table twice, so toml_edit refuses it.
TEST(Corpus, RefusesATableDefinedByDottedKeysAndThenByAHeader) {
    const std::string text = "[a.b.c]\n[a]\nb.d.e = 1\n[a.b]\n";
    const auto doc = Document::parse(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().line(), 4u);
    EXPECT_TRUE(reference_parse(text).table.has_value())
        << "toml++ now refuses it too: move this case to the corpus";
}

}  // namespace
}  // namespace corvane::toml_edit
