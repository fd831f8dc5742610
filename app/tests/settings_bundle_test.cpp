#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/bundle.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::settings {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using testing::SettingsTest;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class BundleTest : public SettingsTest {};

TEST(BundleTime, Rfc3339WithoutEmptyFraction) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{2025y / January / 31} + 8h + 15min;
    EXPECT_EQ(rfc3339_utc(base), "2025-01-31T08:15:00Z");
    EXPECT_EQ(rfc3339_utc(base + milliseconds(500)), "2025-01-31T08:15:00.5Z");
    EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + nanoseconds(1))),
              "2025-01-31T08:15:00.000000001Z");
    EXPECT_EQ(rfc3339_utc(base + microseconds(123450)), "2025-01-31T08:15:00.12345Z");
}

TEST(BundleText, IndentedInFieldOrder) {
    EXPECT_EQ(render_bundle({1, "2025-01-31T08:15:00Z", "{\"theme\":\"dark\"}\n", std::nullopt}),
              "{\n  \"version\": 1,\n  \"exported_at\": \"2025-01-31T08:15:00Z\",\n  \"preferences\": "
              "\"{\\\"theme\\\":\\\"dark\\\"}\\n\",\n  \"devices\": null\n}");
}

TEST(BundleParse, Cases) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> error;  // none: reads
    };
    const Case cases[] = {
        {"without payloads", R"({"version":1,"exported_at":"t"})", std::nullopt},
        {"extra field", R"({"version":1,"exported_at":"t","theme":{"x":[1,2]},"devices":"d"})", std::nullopt},
        {"version 0", R"({"version":0,"exported_at":"t","preferences":null})", std::nullopt},
        {"white space after", "{\"version\":1,\"exported_at\":\"t\"}\n\n  ", std::nullopt},
        {"missing exported_at", "{\n  \"version\": 1\n}", "missing field `exported_at` at line 3 column 1"},
        {"missing version", R"({"exported_at":"t"})", "missing field `version` at line 1 column 19"},
        {"duplicate field", "{\"version\":1,\n\"version\":1,\"exported_at\":\"t\"}",
         "duplicate field `version` at line 2 column 9"},
        {"number at top", "42",
         "invalid type: integer `42`, expected struct SettingsBundle at line 1 column 2"},
        {"string at top", "\"x\"", "invalid type: string, expected struct SettingsBundle at line 1 column 3"},
        {"version as text", R"({"version":"1","exported_at":"t"})",
         "invalid type: string, expected u32 at line 1 column 14"},
        {"negative version", R"({"version":-1,"exported_at":"t"})",
         "invalid value: integer `-1`, expected u32"},
        {"payload not text", R"({"version":1,"exported_at":"t","devices":[]})",
         "invalid type: sequence, expected a string"},
        {"trailing characters", R"({"version":1,"exported_at":"t"} x)", "line 1"},
        // Not JSON white space, so refused like any stray character before the object.
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"exported_at\":\"t\"}",
         "expected value, found a UTF-8 byte-order mark at line 1 column 1"},
        {"empty", "", "line 1"},
        {"version past u32", R"({"version":4294967296,"exported_at":"t"})",
         "invalid value: integer `4294967296`, expected u32"},
        {"version with a fraction", R"({"version":1.0,"exported_at":"t"})", "expected u32"},
        {"lone high surrogate", R"({"version":1,"exported_at":"t","devices":"\ud83d x"})", "surrogate"},
        {"lone low surrogate", R"({"version":1,"exported_at":"t","devices":"\ude00"})", "surrogate"},
        {"raw control byte", "{\"version\":1,\"exported_at\":\"t\",\"devices\":\"a\x01\"}",
         "control character"},
        {"unknown escape", R"({"version":1,"exported_at":"t","devices":"\x"})", "line 1"},
        {"unclosed payload", R"({"version":1,"exported_at":"t","devices":"[)", "line 1"},
        {"empty object", "{}", "missing field `version`"},
        {"null version", R"({"version":null,"exported_at":"t"})", "expected u32"},
    };
    for (const auto& c : cases) {
        auto r = parse_bundle(c.text);
        if (!c.error) {
            EXPECT_THAT(r, Succeeds()) << c.label;
        } else {
            ASSERT_FALSE(r.has_value()) << c.label;
            EXPECT_THAT(r.error(), HasSubstr(*c.error)) << c.label;
        }
    }
    auto dropped = parse_bundle(R"({"version":1,"exported_at":"t","theme":"x","devices":"d"})");
    EXPECT_EQ(Json(*dropped),
              (Json{{"version", 1}, {"exported_at", "t"}, {"preferences", nullptr}, {"devices", "d"}}));
}

// What an import reads out of the payload strings, escapes and layout included.
TEST(BundleParse, Payloads) {
    struct Case {
        const char* label;
        std::string text;
        SettingsBundle want;
    };
    const Case cases[] = {
        {"as exported",
         "{\n  \"version\": 1,\n  \"exported_at\": \"2025-01-31T08:15:00Z\",\n  \"preferences\": "
         "\"{\\\"theme\\\":\\\"dark\\\"}\\n\",\n  \"devices\": null\n}",
         {1, "2025-01-31T08:15:00Z", "{\"theme\":\"dark\"}\n", std::nullopt}},
        {"fields in another order",
         R"({"devices":"[]","exported_at":"t","preferences":null,"version":0})",
         {0, "t", std::nullopt, "[]"}},
        {"every short escape",
         R"({"version":1,"exported_at":"t","devices":"\"\\\/\b\f\n\r\t"})",
         {1, "t", std::nullopt, "\"\\/\b\f\n\r\t"}},
        {"unicode escapes",
         R"({"version":1,"exported_at":"t","devices":"Z\u00fcrich \u6A5F \ud83d\ude00 \u0000."})",
         {1, "t", std::nullopt, std::string("Zürich 機 😀 ") + '\0' + "."}},
        {"raw unicode",
         R"({"version":1,"exported_at":"t","preferences":"Zürich/機架 ✓"})",
         {1, "t", "Zürich/機架 ✓", std::nullopt}},
        {"white space everywhere",
         " \r\n\t{ \"version\" :\t4294967295 , \"exported_at\" : \"t\" }\n",
         {4294967295u, "t", std::nullopt, std::nullopt}},
        {"a key written with an escape",
         R"({"vers\u0069on":1,"exported_at":"t"})",
         {1, "t", std::nullopt, std::nullopt}},
        {"a nested value beside",
         R"({"version":1,"x":{"devices":"no"},"exported_at":"t","devices":"yes"})",
         {1, "t", std::nullopt, "yes"}},
    };
    for (const auto& c : cases) {
        auto r = parse_bundle(c.text);
        ASSERT_THAT(r, Succeeds()) << c.label;
        EXPECT_EQ(r->version, c.want.version) << c.label;
        EXPECT_EQ(r->exported_at, c.want.exported_at) << c.label;
        EXPECT_EQ(r->preferences, c.want.preferences) << c.label;
        EXPECT_EQ(r->devices, c.want.devices) << c.label;
    }
}

// The import's reply is written without a tree: the same bytes as the tree's dump.
TEST(BundleText, ReplyTextIsTheTreesDump) {
    const SettingsBundle bundles[] = {
        {1, "2025-01-31T08:15:00Z", std::nullopt, std::nullopt},
        {4294967295u, "", "", ""},
        {1, "t\x7f", "{\"themeId\":\"nord\"}\n\t\x01\x1f\\",
         R"([{"id":"a","group":"Zürich/機架","tags":["\u2028"]}])"},
        {0, "t", "bad \xff\xfe utf-8 \xe6\xa9", "\xed\xa0\x80 surrogate bytes"},
    };
    for (const auto& b : bundles)
        EXPECT_EQ(b.json_text(), Json(b).dump(-1, ' ', false, Json::error_handler_t::replace))
            << b.exported_at;
}

// A file's devices text, kept escaped as it was read when that is how the
// reply escapes it, still gives the tree's bytes.
TEST(BundleText, ReplyFromAFileIsTheTreesDump) {
    struct Case {
        std::string_view body;  // between the quotes of "devices" in the file
        bool kept;              // the reply copies the file's text
    };
    const Case cases[] = {
        {R"([{\"id\": \"dev\", \"tags\": [\"a\\\\b\"]}])", true},
        {"", true},
        {"Z\xc3\xbcrich \xe6\xa9\x9f \x7f", true},
        {R"(\n\t\b\f\r\u0000\u001f\u000b)", true},
        {R"(\u001F)", false},
        {R"(\u000a)", false},
        {R"(\u0041)", false},
        {R"(\u00e9 \u2028 \ud83d\ude00)", false},
        {R"(a\/b)", false},
    };
    for (const auto& c : cases) {
        const std::string file =
            R"({"version":1,"exported_at":"t","preferences":null,"devices":")" + std::string(c.body) + "\"}";
        ImportedBundle b;
        auto read = parse_bundle(file, &b.devices_escaped);
        ASSERT_THAT(read, Succeeds()) << c.body;
        static_cast<SettingsBundle&>(b) = std::move(*read);
        EXPECT_EQ(b.devices_escaped.has_value(), c.kept) << c.body;
        const std::string expected = Json(b).dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(b.json_text(), expected) << c.body;
        // The reply's own form, written into the kept text's buffer.
        EXPECT_EQ(std::move(b).json_text(), expected) << c.body;
    }
}

TEST_F(BundleTest, ExportThenImport) {
    const fs::path file = dir / "new" / "folder" / "bundle.json";
    auto exported = run(export_settings_bundle(file, std::string("prefs ✓ \"q\"\n"), std::nullopt));
    ASSERT_THAT(exported, Succeeds());
    EXPECT_EQ(exported->bytes_written, fs::file_size(file));
    EXPECT_EQ(Json(*exported).at("count"), 0);
    EXPECT_EQ(Json(*exported).at("path"), file.string());

    auto imported = run(import_settings_bundle(file));
    ASSERT_THAT(imported, Succeeds());
    EXPECT_EQ(imported->version, 1u);
    EXPECT_EQ(imported->preferences, "prefs ✓ \"q\"\n");
    EXPECT_EQ(imported->devices, std::nullopt);
    EXPECT_THAT(imported->exported_at, ::testing::EndsWith("Z"));
}

// The devices text is cut out of the file as read: the reply is the tree's
// dump whichever form writes it, the file's text before and after it left out.
TEST_F(BundleTest, ImportedDevicesTextIsTheFilesOwn) {
    const fs::path file = dir / "bundle.json";
    const std::string devices = R"([{"id":"a "q" \ Zürich","tags":["x"]}])";
    ASSERT_THAT(run(export_settings_bundle(file, std::string("{\"themeId\":\"nord\"}"), devices)),
                Succeeds());
    auto imported = run(import_settings_bundle(file));
    ASSERT_THAT(imported, Succeeds());
    EXPECT_EQ(imported->devices, devices);
    ASSERT_TRUE(imported->devices_escaped.has_value());
    const std::string expected = Json(*imported).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(imported->json_text(), expected);
    EXPECT_EQ(std::move(*imported).json_text(), expected);
}

TEST_F(BundleTest, ExportFailureKeepsTheOldFile) {
    corvane::testing::write_file(dir / "blocker", "x");
    auto r = run(export_settings_bundle(dir / "blocker" / "b.json", std::nullopt, std::nullopt));
    EXPECT_THAT(r, FailsWith(StartsWith("io error reading ")));
}

// The export refuses what its own import would: the file's rendered size counts,
// with the escaping of both payloads, not the size of the texts handed in.
TEST_F(BundleTest, ExportOverTheImportLimitWritesNothing) {
    const fs::path out = dir / "out", file = out / "bundle.json";
    // One short device as the interface sends it; 40,000 of them are well under
    // the inventory's 4 MiB but, escaped inside the bundle, over its 8 MiB.
    const std::string one =
        R"({"id":"sw00001","host":"10.0.0.1","port":22,"vendor":"cisco_ios","group":"lab/a","color":null,)"
        R"("tags":["core"],"auth":"lab","syntax_highlighting":null,"quick_copy_paste":null,"netbox_id":null,)"
        R"("jump_via":null})";
    std::string many = "[";
    for (int i = 0; i < 40000; ++i) many += (i ? "," : "") + one;
    many += "]";
    ASSERT_LT(many.size(), bundle_max_bytes);
    // Room for the envelope and the longest time stamp below the limit.
    const std::size_t just_under = bundle_max_bytes - 200;

    struct Case {
        const char* label;
        std::optional<std::string> preferences, devices;
        bool refused;
    };
    const Case cases[] = {
        {"escaped devices over the limit", std::nullopt, many, true},
        {"preferences over the limit", std::string(bundle_max_bytes, 'p'), std::nullopt, true},
        {"both halves, together over", std::string(bundle_max_bytes / 2, 'p'),
         std::string(bundle_max_bytes / 2, 'd'), true},
        {"just under the limit", std::string(just_under, 'p'), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        corvane::testing::write_file(file, "previous bundle");
        auto r = run(export_settings_bundle(file, c.preferences, c.devices));
        if (!c.refused) {
            ASSERT_THAT(r, Succeeds());
            EXPECT_LE(r->bytes_written, bundle_max_bytes);
            EXPECT_THAT(run(import_settings_bundle(file)), Succeeds());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error(), StartsWith("the settings bundle would be "));
        EXPECT_THAT(r.error(), HasSubstr("larger than the 8 MB an import reads — nothing was written"));
        EXPECT_EQ(corvane::testing::read_file(file), "previous bundle");
    }
    // No temporary file left beside it either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(BundleTest, ImportRefusals) {
    const std::string head = R"({"version":1,"exported_at":"t","preferences":")";
    const std::string tail = "\"}";
    auto padded = [&](std::size_t total) {
        return head + std::string(total - head.size() - tail.size(), 'a') + tail;
    };
    const fs::path at_limit = dir / "limit.json", over = dir / "over.json", latin1 = dir / "latin1.json",
                   newer = dir / "v2.json", not_json = dir / "notes.txt";
    corvane::testing::write_file(at_limit, padded(8388608));
    corvane::testing::write_file(over, padded(8388609));
    corvane::testing::write_file(latin1, head + "caf\xe9" + tail);
    corvane::testing::write_file(newer, R"({"version":2,"exported_at":"t"})");
    corvane::testing::write_file(not_json, "hello");

    auto ok = run(import_settings_bundle(at_limit));
    ASSERT_THAT(ok, Succeeds());
    EXPECT_EQ(ok->preferences->size(), 8388608 - head.size() - tail.size());

    EXPECT_THAT(run(import_settings_bundle(over)),
                FailsWith("bundle is larger than 8 MB — refusing to parse"));
    EXPECT_THAT(run(import_settings_bundle(latin1)),
                FailsWith("could not read " + latin1.string() + ": stream did not contain valid UTF-8"));
    EXPECT_THAT(
        run(import_settings_bundle(newer)),
        FailsWith("this bundle was written by a newer Corvane (format v2, this build reads v1). Update "
                  "Corvane and try again."));
    EXPECT_THAT(
        run(import_settings_bundle(dir / "missing.json")),
        FailsWith("could not read " + (dir / "missing.json").string() + ": No such file or directory"));
    EXPECT_THAT(run(import_settings_bundle(dir)),
                FailsWith("could not read " + dir.string() + ": Is a directory"));
    EXPECT_THAT(run(import_settings_bundle(not_json)),
                FailsWith(StartsWith("not a Corvane settings bundle: ")));
}

// Neither a named pipe nor a device is read: one would hang the import, the
// other fill memory up to the limit before the refusal.
TEST_F(BundleTest, ImportReadsOnlyRegularFiles) {
    const fs::path fifo = dir / "fifo.json", zero = dir / "zero.json", bom = dir / "bom.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    corvane::testing::write_file(bom, "\xEF\xBB\xBF{\"version\":1,\"exported_at\":\"t\"}");
    EXPECT_THAT(run(import_settings_bundle(fifo)),
                corvane::testing::FailsWith("could not read " + fifo.string() + ": not a regular file"));
    EXPECT_THAT(run(import_settings_bundle(zero)),
                corvane::testing::FailsWith("could not read " + zero.string() + ": not a regular file"));
    EXPECT_THAT(run(import_settings_bundle("/dev/zero")),
                corvane::testing::FailsWith("could not read /dev/zero: not a regular file"));
    EXPECT_THAT(run(import_settings_bundle(bom)),
                corvane::testing::FailsWith("not a Corvane settings bundle: expected value, found a UTF-8 "
                                            "byte-order mark at line 1 column 1"));
}

}  // namespace
}  // namespace corvane::app::settings
