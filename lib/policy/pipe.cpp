#include "policy/pipe.hpp"

#include "core/utf8.hpp"

namespace corvane::policy {

namespace {

// The two quote flags of the stage splitter and the redirection check.
struct QuoteState {
    bool single = false;
    bool dbl = false;

    void step(char c) {
        if (c == '"' && !single) dbl = !dbl;
        if (c == '\'' && !dbl) single = !single;
    }
    bool outside() const { return !single && !dbl; }
};

}  // namespace

PipeStages split_pipe(std::string_view text) {
    std::vector<std::string_view> stages;
    QuoteState q;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '|' && q.outside()) {
            stages.push_back(core::trim_unicode_space(text.substr(begin, i - begin)));
            begin = i + 1;
            continue;
        }
        q.step(c);
    }
    stages.push_back(core::trim_unicode_space(text.substr(begin)));
    PipeStages out;
    out.first = stages.front();
    out.rest.assign(stages.begin() + 1, stages.end());
    return out;
}

bool has_unquoted_redirect(std::string_view text) {
    QuoteState q;
    for (const char c : text) {
        if (c == '>' && q.outside()) return true;
        q.step(c);
    }
    return false;
}

}  // namespace corvane::policy
