/*
 * Checks the plain values shared by the model clients: how a system prompt becomes one string, how
 * token counts add up, and what each error says. None of the tests needs a server. The texts are
 * compared in full, so a change of wording has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "agent/llm/llm.hpp"

namespace corvane::agent::llm {
namespace {

// Every section ends in exactly one blank line: "A" gains two newlines, "B\n" gains only one. Even
// an empty section leaves its blank line, while no sections, or a plain prompt, add nothing.
TEST(SystemPromptInput, AsPlainText) {
    using Sections = SystemPromptInput::Sections;
    struct Case {
        SystemPromptInput prompt;
        std::string text;
    };
    const Case cases[] = {
        {{Sections{{"A", true}, {"B\n", false}}}, "A\n\nB\n\n"},
        {{Sections{{"", false}}}, "\n\n"},
        {{Sections{}}, ""},
        {{SystemPromptInput::Plain{"as is"}}, "as is"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.prompt.as_plain_text(), c.text);
}

// Counters stop at the maximum instead of wrapping: max - 1 plus 5 gives max, not 3.
TEST(TokenUsage, AddsWithSaturation) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    TokenUsage a{1, 2, 3, max - 1};
    a += TokenUsage{10, 20, 30, 5};
    EXPECT_EQ(a, (TokenUsage{11, 22, 33, max}));
}

TEST(LlmError, Texts) {
    // The cloud client's text goes out with no prefix of ours.
    EXPECT_EQ(LlmError::cloud(cloud_client::Error::quota_exceeded("monthly")).message(),
              "Cloud quota exceeded: budget_exceeded (monthly)");
    EXPECT_EQ(LlmError::cloud(cloud_client::Error::not_signed_in()).message(),
              "Not signed in — complete the sign-in flow first");
    EXPECT_EQ(LlmError::local_model("x").message(), "local model error: x");
    EXPECT_EQ(LlmError::malformed_stream("y").message(), "provider returned malformed SSE: y");
    EXPECT_EQ(LlmError::stream_ended_early().message(), "stream ended before a Completed event");
    EXPECT_EQ(
        LlmError::context_window_exceeded(9000, 8192).message(),
        "context window exceeded: conversation ≈9000 tokens does not fit the local model window of 8192. "
        "Recover context instead of retrying the same read: use read_scrollback with a small max_bytes (or "
        "its match parameter) rather than re-reading whole rings, and prefer commands whose output answers "
        "the question directly");
}

}  // namespace
}  // namespace corvane::agent::llm
