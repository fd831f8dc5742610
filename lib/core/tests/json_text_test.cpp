#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"

namespace corvane::core {
namespace {

// What the written text must equal: the library's compact dump as the IPC
// driver prints it.
std::string library_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string written(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

TEST(JsonText, StringsMatchTheLibrarysDump) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "",
        "plain ascii 0123",
        "quote \" and backslash \\ and slash /",
        "\b\t\n\f\r",
        "\x01\x1f\x0b\x7f"s,
        "nul \0 inside"s,
        "gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
        "lone continuation \x80 and \xbf",
        "bytes never in UTF-8 \xc0\xaf \xc1\xbf \xf5\x80\x80\x80 \xff\xfe",
        "overlong \xe0\x80\xaf and \xf0\x80\x80\xaf",
        "surrogate \xed\xa0\x80 and \xed\xbf\xbf",
        "past U+10FFFF \xf4\x90\x80\x80",
        "cut short at the end \xe2\x82",
        "cut short before ascii \xe2\x82x and \xf0\x9f\x98z",
        "two starts \xc3\xc3\xa9",
        "\xe2\x82\xac\x80\xe2\x82\xac",
        "\xf4\x8f\xbf\xbf max code point",
        "line separators \xe2\x80\xa8 \xe2\x80\xa9 kept as they are",
        // Runs long enough for the word-at-a-time scan, with the odd byte at
        // each place in a word and at the very end.
        "0123456789abcdef0123456789abcdef",
        "0123456\"89abcdef01234567\\9abcde\x1f",
        "01234567\xc3\xa9"
        "abcdef0123456789abcde\xff",
        "abcdefgh\x7f\x20\x21\x5b\x5d\x60\x7e\x1f",
    };
    for (const auto& s : cases) EXPECT_EQ(written(s), library_text(Json(s))) << ::testing::PrintToString(s);
}

// Random bytes weighted towards the ones that need care: every run must come
// out as the library writes it.
TEST(JsonText, RandomBytesMatchTheLibrarysDump) {
    std::mt19937 rng(1234);
    const unsigned char bytes[] = {'"',  '\\', 0x00, 0x01, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3,
                                   0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a',
                                   ' ',  0x82, 0xac, 0x9f, 0x98, 0x90, 0x8f, 0xa0};
    const std::string pool(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (int round = 0; round < 20000; ++round) {
        // Every other string is mostly plain text with the odd byte anywhere
        // in or across the words that are scanned whole.
        const bool plain = round % 2 == 1;
        std::string s(rng() % (plain ? 40 : 12), '\0');
        for (auto& c : s) {
            if (plain && rng() % 16 != 0)
                c = 'a';
            else
                c = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : pool[rng() % pool.size()];
        }
        ASSERT_EQ(written(s), library_text(Json(s))) << ::testing::PrintToString(s);
    }
}

TEST(JsonText, NumbersBooleansAndNull) {
    std::string out;
    append_json_value(out, std::uint16_t{0});
    out += ',';
    append_json_value(out, std::uint16_t{65535});
    out += ',';
    append_json_value(out, std::uint64_t{18446744073709551615u});
    out += ',';
    append_json_value(out, true);
    out += ',';
    append_json_value(out, std::optional<bool>(false));
    out += ',';
    append_json_value(out, std::optional<std::uint16_t>());
    out += ',';
    append_json_value(out, std::optional<std::string>("x"));
    EXPECT_EQ(out, R"(0,65535,18446744073709551615,true,false,null,"x")");
}

}  // namespace
}  // namespace corvane::core
