/*
 * Checks two incremental readers, one for server-sent events and one for newline-delimited JSON,
 * against tables of streams and expected results. Each stream is pushed in two pieces cut at every
 * position and again byte by byte, because a network may deliver any split and the result must not
 * depend on it. A reader is driven in a set order: push the pieces, call `finish`, then drain with
 * `next`. Further tests cover invalid UTF-8 and size limits, where the two readers behave
 * differently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/ndjson.hpp"
#include "http/sse.hpp"

namespace corvane::http {
namespace {

// Copy of a reader's event with equality, so whole lists can be compared at once.
struct Ev {
    std::string event;
    std::string data;
    std::string id;
    bool operator==(const Ev&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of `Ev`.
void PrintTo(const Ev& e, std::ostream* os) {
    *os << "{" << e.event << "|" << e.data << "|" << e.id << "}";
}

// Feeds `text` split at every position (one split, then byte by byte) and
// checks each way gives the same events.
std::vector<std::vector<Ev>> sse_all_splits(const std::string& text,
                                            std::optional<std::string>* error = nullptr) {
    std::vector<std::vector<Ev>> results;
    auto run = [&](const std::vector<std::string>& pieces) {
        SseReader r;
        std::vector<Ev> out;
        std::optional<std::string> err;
        // Pushing goes on after a failure, so `err` ends up holding the last push error. Events
        // are drained even then, which lets a test see those completed before the fault.
        for (const auto& p : pieces)
            if (auto ok = r.push(p); !ok) err = ok.error().message();
        if (!err)
            if (auto ok = r.finish(); !ok) err = ok.error().message();
        while (auto e = r.next()) out.push_back({e->event, e->data, e->id});
        // Overwritten by each run: the caller gets the outcome of the final, byte-by-byte one.
        if (error) *error = err;
        results.push_back(out);
    };
    // Both ends count as cuts, giving an empty first or last piece. A text of n bytes yields n + 1
    // splits plus the byte-by-byte run, n + 2 results in all.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) run({text.substr(0, cut), text.substr(cut)});
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    run(bytes);
    return results;
}

TEST(SseReader, FramingTable) {
    struct Case {
        const char* label;
        std::string stream;
        std::vector<Ev> events;
    };
    // Some rows hide a rule. In "event name and id" the id 7 carries over to the next event while
    // the name falls back to "message". In "multi-line data" a bare `data` adds an empty line,
    // hence the trailing line feed. A second byte order mark becomes part of the field name, so
    // that line is no `data` line and nothing is dispatched.
    const Case cases[] = {
        {"lf", "data: a\n\ndata: b\n\n", {{"message", "a", ""}, {"message", "b", ""}}},
        {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
        {"cr", "data: a\r\rdata: b\r\r", {{"message", "a", ""}, {"message", "b", ""}}},
        {"mixed endings", "data: a\r\n\rdata: b\n\r\n", {{"message", "a", ""}, {"message", "b", ""}}},
        {"multi-line data", "data: one\ndata:two\ndata\n\n", {{"message", "one\ntwo\n", ""}}},
        {"only one space stripped", "data:  x \n\n", {{"message", " x ", ""}}},
        {"comments ignored", ": keep-alive\n:\ndata: a\n: mid\n\n", {{"message", "a", ""}}},
        {"event name and id",
         "event: delta\nid: 7\ndata: {}\n\ndata: z\n\n",
         {{"delta", "{}", "7"}, {"message", "z", "7"}}},
        {"bom skipped once",
         "\xEF\xBB\xBF"
         "data: a\n\n",
         {{"message", "a", ""}}},
        {"second bom is data",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "data: a\n\n",
         {}},
        {"blank lines without data", "\n\n\r\n", {}},
        {"event without data is not dispatched", "event: x\n\ndata: y\n\n", {{"message", "y", ""}}},
        {"unknown fields ignored", "foo: bar\nretry: 10\ndata: a\n\n", {{"message", "a", ""}}},
        {"missing final blank line drops the event", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
        {"done marker", "data: [DONE]\n\n", {{"message", "[DONE]", ""}}},
        {"multibyte character", "data: \xC3\xA9\xE2\x82\xAC\n\n", {{"message", "\xC3\xA9\xE2\x82\xAC", ""}}},
    };
    for (const auto& c : cases) {
        auto results = sse_all_splits(c.stream);
        // The index equals the cut position, except the last one, which is the byte-by-byte run.
        for (std::size_t i = 0; i < results.size(); ++i)
            ASSERT_EQ(results[i], c.events) << c.label << " (split " << i << ")";
    }
}

TEST(SseReader, InvalidUtf8AndLimitsAreErrors) {
    std::optional<std::string> error;
    auto results = sse_all_splits("data: ok\n\ndata: \xFF\n\n", &error);
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, ::testing::HasSubstr("invalid UTF-8"));
    // Events before the fault still come out.
    EXPECT_EQ(results.front(), (std::vector<Ev>{{"message", "ok", ""}}));

    // The line limit is 8 and the pushed text has 16 bytes without a line end, so an unfinished
    // line already counts. The next push would fit by itself and fails only because of the earlier
    // error.
    SseReader small_line(8, 64);
    EXPECT_FALSE(small_line.push("data: 0123456789").has_value());
    EXPECT_FALSE(small_line.push("data: a\n\n").has_value()) << "an error sticks";

    // Each line fits its limit of 64, but the event's data does not: "1234" and "5678" joined by a
    // line feed make 9 bytes against a limit of 8.
    SseReader small_event(64, 8);
    EXPECT_TRUE(small_event.push("data: 1234\n").has_value());
    EXPECT_FALSE(small_event.push("data: 5678\n").has_value());
}

// Errors arrive through `next` in the place of the line they concern, so they are turned into text
// and kept in order with the good lines.
std::vector<std::string> ndjson_lines(const std::vector<std::string>& pieces, std::size_t limit = 1 << 20) {
    NdjsonReader r(limit);
    for (const auto& p : pieces) r.push(p);
    r.finish();
    std::vector<std::string> out;
    while (auto l = r.next()) out.push_back(*l ? **l : "ERR:" + l->error().message());
    return out;
}

TEST(NdjsonReader, FramingTable) {
    struct Case {
        const char* label;
        std::string stream;
        std::vector<std::string> lines;
    };
    // Only a line feed ends a line, and one carriage return before it is dropped: "{}\r\r\n" gives
    // "{}\r". Lines of nothing but whitespace vanish, while whitespace around content stays.
    const Case cases[] = {
        {"lf", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"crlf", "{\"a\":1}\r\n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"last line without lf", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
        {"blank lines skipped", "\n\r\n  \n\t\r\n{}\n", {"{}"}},
        {"only one cr dropped", "{}\r\r\n", {"{}\r"}},
        {"lone cr is not a line end", "a\rb\n", {"a\rb"}},
        {"not trimmed", "  {}  \n", {"  {}  "}},
        {"multibyte", "\"\xE2\x82\xAC\"\n", {"\"\xE2\x82\xAC\""}},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
            ASSERT_EQ(ndjson_lines({c.stream.substr(0, cut), c.stream.substr(cut)}), c.lines)
                << c.label << " split at " << cut;
        std::vector<std::string> bytes;
        for (char ch : c.stream) bytes.emplace_back(1, ch);
        ASSERT_EQ(ndjson_lines(bytes), c.lines) << c.label << " byte by byte";
    }
}

TEST(NdjsonReader, InvalidUtf8LineAndOverlongLine) {
    // C3 opens a two-byte character that "(" cannot complete. The fault costs that line only: the
    // one after it is still delivered.
    auto lines = ndjson_lines({"{}\n\xC3(\n{}\n"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("ERR:invalid UTF-8"));
    EXPECT_EQ(lines[2], "{}");

    // The first 20 bytes fit the limit of 32, the next 20 do not. Two results and not three:
    // nothing follows the overlong line, not even the valid line after it.
    auto long_lines = ndjson_lines({"{}\n", std::string(20, 'x'), std::string(20, 'y'), "\n{}\n"}, 32);
    ASSERT_EQ(long_lines.size(), 2u);
    EXPECT_THAT(long_lines[1], ::testing::StartsWith("ERR:line longer than 32 bytes"));
}

}  // namespace
}  // namespace corvane::http
