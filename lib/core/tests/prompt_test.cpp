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

TEST(PromptLine, TheLastLineAsDisplayed) {
    struct Case {
        std::string tail;
        std::string line;
    };
    const Case cases[] = {
        {"router#", "router#"},
        {"show ver\r\nIOS\r\nrouter# \r\n\r\n", "router#"},
        // bash: bracketed paste on and off around its prompts.
        {"\x1b[?2004l\r\x1b[?2004hlab@host:~$ ", "lab@host:~$"},
        {"\x1b[?2004hlab@host:~$ touch x \\\r\n\x1b[?2004l\r\x1b[?2004h> ", ">"},
        {"lab@host:~$ touch x \\", "lab@host:~$ touch x \\"},
        // A carriage return and backspaces overwrite what was written.
        {"--More--\r        \rrouter#", "router#"},
        {"router#ab\b\b  \b\b", "router#"},
        {"\x1b]0;title\arouter#", "router#"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(last_visible_line(c.tail), c.line) << '"' << c.tail << '"';
}

TEST(PromptLine, ACommandPromptAndTheSamePromptAgain) {
    struct Case {
        const char* line;
        bool prompt;
    };
    const Case prompts[] = {
        {"router#", true},
        {"lab@host:~$", true},
        {"user@mx1>", true},
        {">", false},
        {"> ", false},
        {"#", true},
        {"$ ", true},
        {"- >", false},
        {"--More--", false},
        {"Password:", false},
        {"router(config)#", true},
    };
    for (const auto& c : prompts) EXPECT_EQ(is_command_prompt(c.line), c.prompt) << c.line;

    struct Same {
        const char* ready;
        const char* line;
        bool mode_suffix;
        bool same;
    };
    const Same rows[] = {
        {"router#", "router#", false, true},
        {"router>", "router#", true, true},
        {"router#", "router>", true, true},
        {"router>", "router#", false, false},
        {"user@mx1>", "user@mx1#", false, false},  // Junos configuration mode
        {"router#", "router(config)#", true, false},
        {"router#", "router# show", true, false},
        {"lab@host:~$", ">", false, false},
        // A root shell's prompt and its continuation prompt: no exec modes of one CLI.
        {"#", ">", true, false},
        {"#", "#", true, true},
        {"lab@host:~$", "lab@host:/tmp$", false, false},
        {"", "", false, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_same_prompt(r.ready, r.line, r.mode_suffix), r.same) << r.ready << " / " << r.line;
}

}  // namespace
}  // namespace corvane::core
