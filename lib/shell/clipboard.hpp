#pragma once

// The system clipboard's text. Main thread.

#include "shell/reply.hpp"

namespace corvane::shell {

// Puts `text` on the clipboard; answers null.
void clipboard_write_text(const Json& args, Reply reply);

// Answers the clipboard's text, or null when it holds none.
void clipboard_read_text(Reply reply);

}  // namespace corvane::shell
