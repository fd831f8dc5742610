/*
 * Filters text from the server down to a bounded run of ASCII and decides how keyboard-interactive
 * prompts are answered. Both sanitizers share one filter and differ in their cap and in whether
 * tab and line feed survive. The functions keep no state, so they can be called in any order.
 */
#include "ssh/text.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::ssh {

namespace {

// Kept characters are ASCII, so bytes of multi-byte UTF-8 sequences (all >= 0x80)
// are dropped one by one, which drops the whole character.
std::string clean(std::string_view text, bool keep_tab_and_newline, std::size_t cap) {
    std::string out;
    for (const char ch : text) {
        // Compares the kept length, not the input position, so dropped bytes use up none of the
        // cap.
        if (out.size() == cap) break;
        const auto c = static_cast<unsigned char>(ch);
        // Leaves out 127 (DEL) and the controls below 32, ESC among them.
        const bool printable = c >= 32 && c <= 126;
        const bool layout = keep_tab_and_newline && (c == '\t' || c == '\n');
        if (printable || layout) out.push_back(ch);
    }
    return out;
}

}  // namespace

std::string sanitize_server_text(std::string_view text) {
    return clean(text, false, 160);
}

std::string sanitize_server_prompt(std::string_view text) {
    return clean(text, true, 512);
}

bool server_offers_kbi(const std::vector<AuthMethod>& remaining) {
    return std::ranges::find(remaining, AuthMethod::keyboard_interactive) != remaining.end();
}

std::string render_methods(const std::vector<AuthMethod>& methods) {
    std::string out = "[";
    for (std::size_t i = 0; i < methods.size(); ++i) {
        // No separator before the first name; an empty list gives `[]`.
        if (i) out += ", ";
        switch (methods[i]) {
            case AuthMethod::none:
                out += "None";
                break;
            case AuthMethod::password:
                out += "Password";
                break;
            case AuthMethod::public_key:
                out += "PublicKey";
                break;
            case AuthMethod::host_based:
                out += "HostBased";
                break;
            case AuthMethod::keyboard_interactive:
                out += "KeyboardInteractive";
                break;
        }
    }
    return out + "]";
}

std::vector<core::SecretString> kbi_password_responses(const std::vector<KbiPrompt>& prompts,
                                                       const core::SecretString& password) {
    return std::vector<core::SecretString>(prompts.size(), password);
}

bool asks_for_password(const KbiPrompt& prompt) {
    // A visible prompt is refused whatever its text, so the stored password is not offered where
    // input is shown.
    if (prompt.echo) return false;
    std::string lower;
    lower.reserve(prompt.text.size());
    for (const char c : prompt.text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // A substring match on lower-cased text: `Enter PASSCODE for user` matches, `Passwort:` does
    // not.
    return lower.find("password") != std::string::npos || lower.find("passcode") != std::string::npos;
}

}  // namespace corvane::ssh
