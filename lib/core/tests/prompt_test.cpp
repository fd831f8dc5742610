#include "core/prompt.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(PromptTail, TheLastNonBlankLineDecides) {
    const std::string line120 = std::string(119, 'x') + ">";
    struct Case {
        std::string tail;
        bool prompt;
    };
    const Case cases[] = {
        {"router#", true},
        {"router#   ", true},
        {"user@host:~$ \n\n", true},
        {"admin@host:~/work$", true},
        {"\r\nrouter>\r\n", true},
        {"switch>", true},
        {"zsh%", true},
        {"show ver\r\nIOS 15\r\nrouter1#", true},
        {"router1# \r\n\r\n  \n", true},
        {"login: admin\npercent% \t\n  \n", true},
        {"Password:", false},
        {"line 1\n--More--", false},
        {"a > b then c", false},
        {"router#\nshow version output", false},
        {" \t\n  \n\t", false},
        {"", false},
        {line120, true},
        {"x" + line120, false},
        {"  " + std::string(118, 'x') + "#", false},  // leading blanks count
        // An invalid byte before the prompt character keeps the rule intact,
        // and counts as the three bytes of U+FFFD.
        {"r\xff\xfe#", true},
        {std::string(116, 'x') + "\xff#", true},
        {std::string(117, 'x') + "\xff#", false},
        {"router\xc3", false},
        // Only ASCII white space is trimmed: a no-break space is text.
        {"router#\xc2\xa0", false},
        {"router#\xe3\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_looks_like_prompt(c.tail), c.prompt) << '"' << c.tail << '"';
}

}  // namespace
}  // namespace corvane::core
