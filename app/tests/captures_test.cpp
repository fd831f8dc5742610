/*
 * Pins down how a capture is stored: the id built from time and device, the JSON form of a record,
 * and saving, reading, deleting and listing in a folder. The id is also the name of the saved
 * file, so reads and deletes refuse one that holds a slash. The id and format tests need no disk;
 * each folder test gets its own temporary directory.
 */
#include "app/captures/captures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app::captures {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;

CaptureRecord record(std::string id, std::string captured_at, std::string content = "out") {
    return {std::move(id), "edge/r1", "show run", std::move(captured_at), std::move(content)};
}

std::vector<std::string> ids(const std::vector<CaptureMeta>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(CaptureIds, SanitizeKeepsOneCharacterPerCharacter) {
    // A character outside the accepted set becomes one "-" however many bytes it has: the two
    // bytes of é and the four of the emoji each end as a single dash. The "1" stands in its own
    // literal because "\xa91" would be read as one hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c:d", "a-b-c-d"},
        {"\xc3\xa9"
         "1",
         "-1"},
        {"x.y_z-9", "x.y_z-9"},
        {"\xf0\x9f\x98\x80", "-"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize(in), out) << in;
    // Colons and the slash turn into dashes, while the dot in the fraction stays.
    EXPECT_EQ(make_id("edge/r1", "2026-03-01T09:15:02.5Z"), "2026-03-01T09-15-02.5Z__edge-r1");
    for (const char* bad : {"../x", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(is_valid_id(bad)) << bad;
    for (const char* good : {"", "x.y_z-9", "2026-03-01T09-15-02.5Z__edge-r1"})
        EXPECT_TRUE(is_valid_id(good));
}

TEST(CaptureIds, CapturedAtHasAFractionOnlyWhenNotZero) {
    using namespace std::chrono;
    const sys_time<seconds> second = sys_days{2026y / March / 1} + 9h + 15min + 2s;
    EXPECT_EQ(now_rfc3339(second), "2026-03-01T09:15:02Z");
    EXPECT_EQ(now_rfc3339(second + 500ms), "2026-03-01T09:15:02.5Z");
    // The nine digits need a system clock that ticks in nanoseconds; on a coarser one the cast
    // would cut them.
    EXPECT_EQ(now_rfc3339(time_point_cast<system_clock::duration>(second + 123456789ns)),
              "2026-03-01T09:15:02.123456789Z");
}

TEST(CaptureFile, WrittenPrettyWithKeysInRecordOrderAndControlBytesEscaped) {
    CaptureRecord r{"i", "d", "show \"x\"", "t", "a\x1b[1m\tb\r\n\x7f\xc3\xa9\\"};
    // Control bytes below 0x20 are escaped, with the short forms for tab, CR and LF; 0x7f and
    // UTF-8 bytes are written as they are.
    EXPECT_EQ(serialize(r),
              "{\n"
              "  \"id\": \"i\",\n"
              "  \"device_id\": \"d\",\n"
              "  \"command\": \"show \\\"x\\\"\",\n"
              "  \"captured_at\": \"t\",\n"
              "  \"content\": \"a\\u001b[1m\\tb\\r\\n\x7f\xc3\xa9\\\\\"\n"
              "}");
    EXPECT_THAT(parse(serialize(r)), HasValue(::testing::Field(&CaptureRecord::content, r.content)));
}

TEST(CaptureFile, ReadingNeedsEveryKeyOnceAsAString) {
    const std::string full = R"("id":"i","device_id":"d","command":"c","captured_at":"t","content":"x")";
    EXPECT_THAT(parse("{" + full + R"(,"extra":[1]})"), Succeeds());
    EXPECT_THAT(parse(R"({"content":"x","captured_at":"t","command":"c","device_id":"d","id":"i"})"),
                Succeeds());
    // A repeated key is refused and not settled by taking one of the two values.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"id":"i","device_id":"d","command":"c","captured_at":"t"})", "missing key \"content\""},
        {"{" + full + R"(,"id":"j"})", "duplicate key \"id\""},
        {R"({"id":1,"device_id":"d","command":"c","captured_at":"t","content":"x"})",
         "key \"id\" is not a string"},
        {"[]", "expected a JSON object"},
    };
    for (const auto& [text, message] : bad) EXPECT_THAT(parse(text), FailsWith(message)) << text;
    EXPECT_THAT(parse("{" + full + "} x"), FailsWith(StartsWith("[json.exception.parse_error")));
}

class CaptureFolder : public ::testing::Test {
protected:
    TempDir tmp;
    // Neither folder exists yet, so the first save has to create them. tmp must be declared before
    // dir, whose initializer uses it.
    fs::path dir = tmp / "Corvane" / "captures";
};

TEST_F(CaptureFolder, SavedPrivatelyAndReadBack) {
    ASSERT_THAT(save_record(dir, record("a", "2026-01-01T00:00:00Z", "first")), Succeeds());
    // Saving under an id already taken replaces the file, so one record is left, with the second
    // content.
    ASSERT_THAT(save_record(dir, record("a", "2026-01-01T00:00:00Z", "second")), Succeeds());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THAT(read_record(dir, "a"), HasValue(::testing::Field(&CaptureRecord::content, "second")));
    EXPECT_THAT(list_records(dir), ::testing::SizeIs(1));
}

TEST_F(CaptureFolder, ReadAndDeleteFailures) {
    EXPECT_THAT(read_record(dir, "../x"), FailsWith("invalid capture id"));
    EXPECT_THAT(read_record(dir, "missing"), FailsWith(StartsWith("capture not found: ")));
    EXPECT_THAT(delete_record(dir, "missing"), FailsWith("cannot delete capture: No such file or directory"));
    EXPECT_THAT(delete_record(dir, "a/b"), FailsWith("invalid capture id"));
    write_file(dir / "broken.json", "{\"id\":");
    EXPECT_THAT(read_record(dir, "broken"), FailsWith(StartsWith("corrupt capture: ")));
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
    // check the file type could hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    EXPECT_THAT(read_record(dir, "pipe"), FailsWith(::testing::HasSubstr("is not a regular file")));
    ASSERT_THAT(save_record(dir, record("gone", "t")), Succeeds());
    EXPECT_THAT(delete_record(dir, "gone"), Succeeds());
    EXPECT_FALSE(fs::exists(dir / "gone.json"));
}

TEST_F(CaptureFolder, ListingIsNewestFirstAndSkipsWhatIsNotARecord) {
    EXPECT_TRUE(list_records(dir).empty());
    ASSERT_THAT(save_record(dir, record("dated", "2026-03-01T09:15:02Z")), Succeeds());
    ASSERT_THAT(save_record(dir, record("fraction", "2026-03-01T09:15:02.5Z")), Succeeds());
    ASSERT_THAT(save_record(dir, record("older", "2025-12-31T23:59:59Z")), Succeeds());
    ASSERT_THAT(save_record(dir, record("undated", "unknown")), Succeeds());
    // The id inside the file counts, not the file's name.
    write_file(dir / "renamed.json", serialize(record("inside", "2024-01-01T00:00:00Z")));
    // If this file and the nested one were read, their 2030 dates would put them right after
    // "undated". The extension is matched with case, and subfolders are not searched.
    write_file(dir / "upper.JSON", serialize(record("upper", "2030-01-01T00:00:00Z")));
    write_file(dir / "sub" / "nested.json", serialize(record("nested", "2030-01-01T00:00:00Z")));
    write_file(dir / "other.json", R"({"name":"not a record"})");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // The order is that of captured_at compared as text, descending. "unknown" beats any digit,
    // and "02Z" comes before "02.5Z" because "Z" sorts after ".", although the latter is half a
    // second newer.
    EXPECT_THAT(ids(list_records(dir)), ElementsAre("undated", "dated", "fraction", "older", "inside"));
}

}  // namespace
}  // namespace corvane::app::captures
