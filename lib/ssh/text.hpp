#pragma once

// What the engine does with text a server sends (cleaning before it reaches a
// message, a log or the interface) and with the answers it sends back.

#include <string>
#include <string_view>
#include <vector>

#include "core/secret_string.hpp"

namespace corvane::ssh {

// Printable ASCII only, at most 160 kept characters.
std::string sanitize_server_text(std::string_view text);
// Printable ASCII plus tab and line feed, at most 512 kept characters.
std::string sanitize_server_prompt(std::string_view text);

// One keyboard-interactive prompt as the interface sees it (text cleaned).
struct KbiPrompt {
    std::string text;
    bool echo = false;
    bool operator==(const KbiPrompt&) const = default;
};

// The authentication method kinds a server may list as remaining.
enum class AuthMethod { none, password, public_key, host_based, keyboard_interactive };

bool server_offers_kbi(const std::vector<AuthMethod>& remaining);
// "[Password, KeyboardInteractive]"
std::string render_methods(const std::vector<AuthMethod>& methods);

// One copy of the password per prompt, in prompt order.
std::vector<core::SecretString> kbi_password_responses(const std::vector<KbiPrompt>& prompts,
                                                       const core::SecretString& password);

// Whether a prompt may be answered with the stored password without asking:
// echo off and a text that asks for a password or passcode.
bool asks_for_password(const KbiPrompt& prompt);

}  // namespace corvane::ssh
