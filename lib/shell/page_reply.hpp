#pragma once

// The reply handle of one script message from the page.

#include <webkit2/webkit2.h>

#include "shell/reply.hpp"

namespace corvane::shell {

// A Reply that answers the page's promise on the main thread, at most once, and
// with an error if it is dropped unanswered, so no page promise hangs. Takes
// references of its own to `reply` and `context`. Main thread.
Reply make_page_reply(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace corvane::shell
