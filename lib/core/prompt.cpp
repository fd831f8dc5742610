#include "core/prompt.hpp"

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::size_t max_prompt_bytes = 120;

// The line's length once every ill-formed byte became U+FFFD.
std::size_t displayed_length(std::string_view line) noexcept {
    std::size_t length = 0;
    while (!line.empty()) {
        const std::size_t valid = utf8_valid_up_to(line);
        length += valid;
        if (valid == line.size()) break;
        length += 3;
        line.remove_prefix(valid + 1);
    }
    return length;
}

}  // namespace

bool tail_looks_like_prompt(std::string_view tail) noexcept {
    while (!tail.empty()) {
        const auto nl = tail.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
        tail = nl == std::string_view::npos ? std::string_view() : tail.substr(0, nl);
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        const char last = line.back();
        return (last == '#' || last == '$' || last == '%' || last == '>') &&
               displayed_length(line) <= max_prompt_bytes;
    }
    return false;
}

}  // namespace corvane::core
