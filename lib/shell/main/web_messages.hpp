#pragma once

// The messages between the window and its web process module.

namespace corvane::web_module {

// To the page: one terminal output event as (event name, session id, bytes),
// "(ssay)"; the reply comes once the page has taken it.
inline constexpr char output_message[] = "corvane:output";
// To the window: the module is loaded and takes output messages.
inline constexpr char output_ready_message[] = "corvane:output-ready";

}  // namespace corvane::web_module
