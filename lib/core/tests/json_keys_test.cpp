#include "core/json_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::core {
namespace {

struct RepeatedKeysCase {
    std::string text;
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
        RepeatedKeys repeated;
        const JsonInput value =
            JsonInput::parse(c.text, [&](int depth, JsonInput::parse_event_t event, JsonInput& parsed) {
                return repeated.on_event(depth, event, parsed);
            });
        EXPECT_EQ(repeated.pointers(), c.pointers) << c.text;
        EXPECT_EQ(value, c.last_wins) << c.text;
        if (c.pointers.empty()) {
            EXPECT_FALSE(repeated.first_name()) << c.text;
        } else {
            const auto& p = c.pointers.front();
            const std::string segment = p.substr(p.rfind('/') + 1);
            EXPECT_EQ(repeated.first_name(), segment == "m~0n" ? "m~n" : segment) << c.text;
        }
    }
}

}  // namespace
}  // namespace corvane::core
