#pragma once

// A terminal session as its tab meets it through corvane-ipc: the output
// events of one session id, and keystrokes sent to it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/ipc_driver.hpp"

namespace corvane::e2e {

// Everything the session has printed so far, decoded, in event order.
std::string output_of(const IpcDriver& d, const std::string& session);

// Waits until the session's output holds `text`; on failure says what it holds.
::testing::AssertionResult output_shows(const IpcDriver& d, const std::string& session, std::string_view text,
                                        std::chrono::seconds limit = std::chrono::seconds(30));

// The arguments of send_input for `text`.
Json input(const std::string& session, std::string_view text);

// Sends `text` as typed keys; a refusal fails the test.
void type(IpcDriver& d, const std::string& session, std::string_view text);

}  // namespace corvane::e2e
