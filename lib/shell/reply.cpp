#include "shell/reply.hpp"

#include <cassert>

namespace corvane::shell {

JsonText JsonText::ours(std::string text) {
    // Release builds trust the writers (their tests hold them to the tree's dump);
    // parsing a large listing again here would undo what the text saves.
    assert(Json::accept(text));
    return JsonText(std::move(text));
}

void Reply::operator()(JsonText text) {
    if (m_text) return m_text(std::move(text));
    Json value = Json::parse(text.text(), nullptr, false);
    if (value.is_discarded()) return m_fn(failure("internal error: a reply that is not JSON"));
    m_fn(std::move(value));
}

}  // namespace corvane::shell
