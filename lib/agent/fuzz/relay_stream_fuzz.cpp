// Any bytes as a relay's answer body, for both formats: the parsers end the
// stream once the body has ended, yield nothing after an error, and yield the
// same items whichever byte the body is split at.
//
// Input: one byte choosing the split point, then the body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/relay_messages.hpp"
#include "agent/llm/relay_responses.hpp"

using namespace corvane::agent::llm;

namespace {

std::string describe(const LlmItem& item) {
    if (!item) return "error " + item.error().message();
    if (const auto* text = std::get_if<event::TextDelta>(&*item)) return "text " + text->text;
    if (const auto* tool = std::get_if<event::ToolUse>(&*item))
        return "tool " + tool->block.id + " " + tool->block.name + " " + tool->block.input.dump();
    const auto& usage = std::get<event::Completed>(*item).usage;
    return "completed " + std::to_string(usage.input_uncached) + " " +
           std::to_string(usage.input_cache_read) + " " + std::to_string(usage.output);
}

template <class Parser>
std::vector<std::string> feed(std::string_view body, std::size_t cut) {
    Parser parser;
    std::vector<std::string> out;
    bool ended = false;
    auto drain = [&] {
        while (!ended) {
            relay::Poll polled = parser.poll();
            if (std::holds_alternative<relay::NeedMore>(polled)) return;
            if (std::holds_alternative<relay::Ended>(polled)) {
                ended = true;
                return;
            }
            const auto& item = std::get<LlmItem>(polled);
            if (!out.empty() && out.back().starts_with("error ")) __builtin_trap();
            out.push_back(describe(item));
        }
    };
    for (auto piece : {body.substr(0, cut), body.substr(cut)}) {
        parser.push(piece);
        drain();
    }
    parser.finish();
    drain();
    if (!ended) __builtin_trap();
    return out;
}

template <class Parser>
void check(std::string_view body, std::size_t cut) {
    if (feed<Parser>(body, 0) != feed<Parser>(body, cut)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = body.empty() ? 0 : data[0] % body.size();
    check<AnthropicStreamParser>(body, cut);
    check<OpenAiStreamParser>(body, cut);
    return 0;
}
