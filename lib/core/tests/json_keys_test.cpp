/*
 * Checks the JSON reader against plainer references: a byte loop for the string scan, and the
 * library's own parse for values, number types and error messages. Beyond the scan test, each test
 * runs texts through parse_json_checked and looks at the CheckedJson it returns. same_json
 * compares strictly where the library's == is too loose, and with_arrays_built turns a value with
 * arrays kept as text back into a whole one, so that it can be compared the same way. The tests
 * share no state.
 */
#include "core/json_keys.hpp"
#include "core/string_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::core {
namespace {

// The word-at-a-time scan stops where a byte-at-a-time one does: each kind of
// stopping byte at every place of a word and past its end, behind plain bytes
// on either side of each boundary (0x1F/0x20, 0x7F/0x80), with another
// stopping byte after the first.
TEST(PlainStringRun, StopsAtTheFirstByteABytewiseScanStopsAt) {
    // The reference answer: the index of the first stopping byte, or text.size() when there is
    // none.
    const auto bytewise = [](std::string_view text, char stop, bool above_ascii) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, 0xC3 would be negative and pass the c < 0x20 test. As unsigned
            // it is 195 and is left to the above_ascii test.
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == static_cast<unsigned char>(stop) || c == '\\' || c < 0x20 || (above_ascii && c >= 0x80))
                return i;
        }
        return text.size();
    };
    const std::string fillers[] = {"a", "!", "\x7f", " ", "'", "\xc3\xa9"};
    const char stoppers[] = {'"', '\\', '\x00', '\x1f', '\n', '\x80', '\xff', '\''};
    for (const auto& filler : fillers) {
        for (const char stopper : stoppers) {
            for (std::size_t length = 0; length < 24; ++length) {
                // The last round, at == length, places no stopper, so a run of plain filler has to
                // end at the end of the text. Length 0 has only that round and scans an empty
                // range.
                for (std::size_t at = 0; at <= length; ++at) {
                    std::string text;
                    while (text.size() < length) text += filler;
                    // A two-byte filler can overshoot: for length 3, two copies of \xc3\xa9 make
                    // four bytes and the cut leaves half a character. That does no harm here, as
                    // the scan looks at bytes and not at characters.
                    text.resize(length);
                    if (at < length) text[at] = stopper;
                    // A byte the scan would also stop at, after the first.
                    if (at + 1 < length) text.back() = '\x01';
                    // Whether a byte stops the scan depends on both settings, so each text runs
                    // under all four pairs: \x80 stops it only with above set, and ' only when it
                    // is the stop character.
                    for (const char stop : {'"', '\''}) {
                        for (const bool above : {false, true}) {
                            const char* end =
                                plain_string_run_end(text.data(), text.data() + text.size(), stop, above);
                            EXPECT_EQ(static_cast<std::size_t>(end - text.data()),
                                      bytewise(text, stop, above))
                                << "filler " << int(static_cast<unsigned char>(filler[0])) << " stopper "
                                << int(static_cast<unsigned char>(stopper)) << " at " << at << " of "
                                << length;
                        }
                    }
                }
            }
        }
    }
}

struct RepeatedKeysCase {
    std::string text;
    // One JSON pointer for each repeat after the first mention, so a name given three times is
    // listed twice.
    std::vector<std::string> pointers;
    JsonInput last_wins;  // what the parsed value still holds
};

TEST(RepeatedKeys, PointsAtEveryMemberGivenTwiceInOneObject) {
    const RepeatedKeysCase cases[] = {
        {R"({"a":1,"b":2})", {}, JsonInput::parse(R"({"a":1,"b":2})")},
        // The same name in sibling objects is no repeat.
        {R"({"x":{"a":1},"y":{"a":2}})", {}, JsonInput::parse(R"({"x":{"a":1},"y":{"a":2}})")},
        {R"({"a":1,"a":2,"a":3})", {"/a", "/a"}, JsonInput::parse(R"({"a":3})")},
        {R"({"args":{"request":{"snaplen":1,"interface":"lo","snaplen":2}}})",
         {"/args/request/snaplen"},
         JsonInput::parse(R"({"args":{"request":{"snaplen":2,"interface":"lo"}}})")},
        // Array elements are counted past nested objects, arrays and plain values.
        {R"([1,{"k":[true,null]},[2,3],{"k":0,"k":1}])",
         {"/3/k"},
         JsonInput::parse(R"([1,{"k":[true,null]},[2,3],{"k":1}])")},
        {R"({"a/b":{"m~n":0,"m~n":1}})", {"/a~1b/m~0n"}, JsonInput::parse(R"({"a/b":{"m~n":1}})")},
    };
    for (const auto& c : cases) {
        const CheckedJson parsed = parse_json_checked(c.text);
        EXPECT_EQ(parsed.repeated, c.pointers) << c.text;
        EXPECT_EQ(parsed.value, c.last_wins) << c.text;
        EXPECT_TRUE(parsed.error.empty()) << c.text;
        if (c.pointers.empty()) {
            // Without a repeat, first_repeated must be unset, not merely an empty name, since ""
            // is a valid JSON key.
            EXPECT_FALSE(parsed.first_repeated) << c.text;
        } else {
            const auto& p = c.pointers.front();
            // first_repeated holds the bare key and not a pointer, so the last segment is cut out
            // and its escape undone: "/a~1b/m~0n" gives "m~0n", which stands for the key "m~n". No
            // other case has an escape in its last segment.
            const std::string segment = p.substr(p.rfind('/') + 1);
            EXPECT_EQ(parsed.first_repeated, segment == "m~0n" ? "m~n" : segment) << c.text;
        }
    }
}

std::string nested_arrays(int levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Plain values take up a level just as containers do. Under the limit of 4, [[[[]]]] fits but
// [[[[1]]]] does not, because the 1 sits on a fifth level. Objects count like arrays: [[{"a":[]}]]
// ends on level four, while the 1 in [[[{"a":1}]]] is on level five.
TEST(RepeatedKeys, StopsAtTheDepthLimitAndAtTextThatIsNotJson) {
    struct Case {
        std::string text;
        bool too_deep;
        bool not_json;
    };
    const Case cases[] = {
        {nested_arrays(4), false, false},
        {nested_arrays(5), true, false},
        {nested_arrays(4, "1"), true, false},
        {nested_arrays(3, "1"), false, false},
        {R"([[[{"a":1}]]])", true, false},
        {R"([[{"a":[]}]])", false, false},
        {nested_arrays(1000, "0"), true, false},
        {R"({"a":1} x)", false, true},
        {R"({"a":)", false, true},
        {"", false, true},
    };
    for (const auto& c : cases) {
        const CheckedJson parsed = parse_json_checked(c.text, 4);
        EXPECT_EQ(parsed.too_deep, c.too_deep) << c.text.substr(0, 40);
        // A text refused for its depth leaves error empty, so the two kinds of refusal can be told
        // apart. The value is discarded in both.
        EXPECT_EQ(!parsed.error.empty(), c.not_json) << c.text.substr(0, 40);
        if (c.too_deep || c.not_json)
            EXPECT_TRUE(parsed.value.is_discarded()) << c.text.substr(0, 40);
        else
            EXPECT_EQ(parsed.value, JsonInput::parse(c.text)) << c.text;
    }
    // The same text and value as the library's own parse.
    EXPECT_EQ(parse_json_checked(R"({"a":1} x)").error, [] {
        // The message can only come from the throwing parse, as the non-throwing one hands back
        // just a discarded value.
        try {
            [[maybe_unused]] const auto value = JsonInput::parse(R"({"a":1} x)");
        } catch (const JsonInput::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    }());
    const std::string mixed = R"({"n":[-1,18446744073709551615,2.5e3,"\u00e9",true,null,{}],"s":""})";
    EXPECT_EQ(parse_json_checked(mixed).value, JsonInput::parse(mixed));
}

// Stricter than the library's ==, which takes 1 and 1.0 as equal: the types must match before the
// values are looked at. Leaves are compared by their dumped text.
bool same_json(const JsonInput& a, const JsonInput& b) {
    if (a.type() != b.type()) return false;
    if (a.is_structured()) {
        // The sizes must agree first, because the loops below are bounded by a alone and would run
        // past the end of a shorter b.
        if (a.size() != b.size()) return false;
        if (a.is_object()) {
            for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
                if (x.key() != y.key() || !same_json(*x, *y)) return false;
        } else {
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_json(a[i], b[i])) return false;
        }
        return true;
    }
    return a.dump() == b.dump();
}

// Gives the message of the library's refusal, or an empty string when it accepts the text.
std::string library_error(std::string_view text) {
    try {
        [[maybe_unused]] const auto value = JsonInput::parse(text);
    } catch (const JsonInput::exception& e) {
        return e.what();
    }
    return {};
}

// The reader takes exactly what the library takes, with the same number types,
// and a refusal carries the library's message.
TEST(RepeatedKeys, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
    // Several numbers sit on the edge of a type. 18446744073709551615 still fits an unsigned
    // 64-bit integer and the next one up becomes a float; -9223372036854775808 fits a signed one
    // and the next one down becomes a float. 1e308 fits a double, while 1e400 is out of range and
    // refused.
    const std::string_view texts[] = {
        R"({"id":1,"cmd":"x","args":{"devices":[{"id":"a","port":22,"tags":["t"],"color":null}]}})",
        " \t\r\n[1 , -1 ,0, -0, 1.5, -2.5e-3, 1E+2, 3e2, 18446744073709551615, 18446744073709551616] \r\n",
        "[-9223372036854775808, -9223372036854775809, 123456789012345678901234567890, 1e308, 4.9e-324]",
        R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000", "caf)"
        "\xc3\xa9"
        R"(", ""])",
        R"({"a":{},"b":[],"c":[[]],"d":{"e":{}}})",
        "true",
        "false",
        "null",
        "0",
        "\"s\"",
        // Refused, by both.
        "",
        " ",
        "[1,]",
        "{\"a\":1,}",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[+1]",
        "[-]",
        "{\"a\" 1}",
        "{a:1}",
        "[\"\x01\"]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\ud800\\u0041\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        "[\"abc",
        "[1e400]",
        "[-1e400]",
        "tru",
        "nul",
        "[true false]",
        "{} {}",
        "[1]]",
        "{\"a\":1}}",
        "\xef\xbb\xbf{}",
        "[NaN]",
        "[Infinity]",
        "/* c */ 1",
    };
    for (const std::string_view text : texts) {
        const CheckedJson parsed = parse_json_checked(text);
        // No callback and no exceptions: a refused text gives a discarded value, and library_error
        // then parses it again just for the message.
        const JsonInput reference = JsonInput::parse(text, nullptr, false);
        EXPECT_EQ(parsed.error, reference.is_discarded() ? library_error(text) : "") << text;
        EXPECT_EQ(parsed.value.is_discarded(), reference.is_discarded()) << text;
        if (!reference.is_discarded()) {
            EXPECT_TRUE(same_json(parsed.value, reference)) << text;
        }
    }
}

// The value with each array kept as text put back, parsed from its text.
JsonInput with_arrays_built(JsonInput value, const std::vector<std::string>& texts) {
    // A kept array is marked by a binary value whose subtype is its index in texts. JSON text
    // cannot produce a binary value, so a marker is never confused with input. The text is parsed
    // without a member name, so arrays nested in it are built in full and need no second walk.
    if (value.is_binary()) return parse_json_checked(texts.at(value.get_binary().subtype())).value;
    if (value.is_structured())
        for (auto& member : value) member = with_arrays_built(std::move(member), texts);
    return value;
}

// Arrays in a request's arguments are checked whole but kept as text: put
// back, they make the value the plain parse makes, and their elements are the
// array's. Refusals (depth, syntax, UTF-8) are the plain parse's.
TEST(ArraysAsText, KeepTheArgumentsArraysAndReadBackAsTheWholeParse) {
    struct Case {
        std::string text;
        // The exact text of each array, inner spaces included: "[ ]" stays "[ ]". For refused
        // texts the list is empty here and is not compared.
        std::vector<std::string> kept;
    };
    // Under the limit of 5 the root and args use two levels, so [[[]]] in a member just fits and
    // [[[[]]]] is one too deep. When args itself is repeated, both "[1]" and "[2]" are kept, and
    // the marker that stands must carry index 1.
    const Case cases[] = {
        {R"({"cmd":"x","args":{"devices":[{"id":"a","tags":["t"]},[1,[2]],"s]\",{",null]}})",
         {R"([{"id":"a","tags":["t"]},[1,[2]],"s]\",{",null])"}},
        {R"({"args":{"a":[],"b":[ ],"c":1,"d":{"e":[1]}}})", {"[]", "[ ]"}},
        // Only the arguments' own members; the last of a repeated one stands.
        {R"({"id":[1],"args":{"a":[1],"a":2}})", {"[1]"}},
        {R"({"args":{"a":2,"a":[3]}})", {"[3]"}},
        {R"({"args":{"a":[1]},"args":{"a":[2]}})", {"[1]", "[2]"}},
        {R"({"other":{"a":[1]}})", {}},
        {R"({"args":[[1]]})", {}},
        {R"([{"args":{"a":[1]}}])", {}},
        // A number the fast reader passes on: the whole text is built.
        {R"({"args":{"a":[1],"b":[1e400]}})", {}},
        {R"({"args":{"a":[1,)", {}},
        {R"({"args":{"a":["\ud800"]}})", {}},
        {"{\"args\":{\"a\":[\"\xff\"]}}", {}},
        {R"({"args":{"a":[[[[]]]]}})", {}},
        {R"({"args":{"a":[[[]]]}})", {"[[[]]]"}},
        {R"({"args":{"a":[{"b":{}}]}})", {R"([{"b":{}}])"}},
        {R"({"args":{"a":[{"b":{"c":1}}]}})", {}},
        {R"({"args":{"a":[{"b":1}]}})", {R"([{"b":1}])"}},
    };
    for (const auto& c : cases) {
        const CheckedJson whole = parse_json_checked(c.text, 5);
        // The name applies to a member of the root object only: args inside a root array, or a
        // root member with another name, keeps nothing. The limit is the same as for the whole
        // parse, so levels inside a kept array still count from the root.
        const CheckedJson kept = parse_json_checked(c.text, 5, "args");
        EXPECT_EQ(kept.too_deep, whole.too_deep) << c.text;
        EXPECT_EQ(kept.error, whole.error) << c.text;
        EXPECT_EQ(kept.value.is_discarded(), whole.value.is_discarded()) << c.text;
        if (whole.value.is_discarded()) continue;
        EXPECT_EQ(kept.array_texts, c.kept) << c.text;
        EXPECT_TRUE(same_json(with_arrays_built(kept.value, kept.array_texts), whole.value)) << c.text;
        for (const auto& array : kept.array_texts) {
            const JsonInput built = JsonInput::parse(array);
            const auto elements = json_array_elements(array);
            // Stops the test on a mismatch, since the loop below would otherwise index built past
            // its end.
            ASSERT_EQ(elements.size(), built.size()) << array;
            for (std::size_t i = 0; i < elements.size(); ++i)
                EXPECT_TRUE(same_json(JsonInput::parse(elements[i]), built[i])) << elements[i];
        }
    }
    // Space around an element is dropped, and a comma inside a string or a nested array does not
    // split it.
    EXPECT_EQ(json_array_elements(" [ 1 , \"a,b\" ,\t{\"k\":[2,3]} ,[] ] "),
              (std::vector<std::string_view>{"1", "\"a,b\"", "{\"k\":[2,3]}", "[]"}));
}

}  // namespace
}  // namespace corvane::core
