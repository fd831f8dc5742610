/*
 * Saves a chat code block to a file chosen in a dialog. The command checks the setting and the
 * size, reduces the suggested name to a plain file name, creates the configured folder and then
 * opens the dialog there. The dialog answers through a callback, which a oneshot channel turns
 * into something the coroutine can await. Settings, folder creation and the write each run on the
 * blocking pool.
 */
#include "app/chat/snippet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/settings/resolvers.hpp"
#include "core/file.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"

namespace corvane::app::chat {

namespace {

// The length of the UTF-8 sequence that starts at `i`; 1 for a stray byte.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c >> 5 == 0x6 ? 2 : c >> 4 == 0xE ? 3 : c >> 3 == 0x1E ? 4 : 1;
    // Caps a sequence cut off by the end of the text, so callers that advance by this length never
    // step past the end.
    return std::min(n, s.size() - i);
}

// Expects one whole sequence from sequence_length, never an empty view, because it reads the first
// byte unchecked.
bool dropped(std::string_view ch) {
    const auto c = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1)
        return c < 0x20 || c == 0x7F || std::string_view("\"*:<>?|").find(ch[0]) != std::string_view::npos;
    // U+0080..U+009F, the C1 controls.
    return ch.size() == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// Only the part before the first dot counts, in either case: "nul.txt" gives "NUL" and is
// reserved, while "com10" has five characters and is not.
bool reserved_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

std::string sanitize_suggested_name(std::string_view suggested) {
    // Cuts at both separators, so "a/b\c.txt" becomes "c.txt". A suggestion ending in a separator
    // leaves nothing and gets the default name.
    if (auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos)
        suggested.remove_prefix(cut + 1);
    std::string kept;
    for (std::size_t i = 0; i < suggested.size();) {
        const std::size_t n = sequence_length(suggested, i);
        const auto ch = suggested.substr(i, n);
        if (!dropped(ch)) kept += ch;
        i += n;
    }
    // The name is a view into kept, which must stay unchanged until the return copies it. Spaces
    // go before dots, so " .env" ends as "env".
    std::string_view name = core::trim_unicode_space(kept);
    while (name.starts_with('.')) name.remove_prefix(1);
    while (name.ends_with('.') || name.ends_with(' ')) name.remove_suffix(1);
    std::size_t chars = 0, end = 0;
    // Counts UTF-8 sequences, not bytes, so the cut never splits a character: 64 two-byte letters
    // keep all 128 bytes.
    while (end < name.size() && chars < max_snippet_name_chars) {
        end += sequence_length(name, end);
        ++chars;
    }
    name = name.substr(0, end);
    // Runs after the trimming because that can expose a device name: ".con" has become "con" by
    // now.
    if (reserved_device_name(name) || core::trim_unicode_space(name).empty())
        return std::string(default_snippet_name);
    return std::string(name);
}

// The strings are taken by value so the coroutine owns them across its suspensions; app is a
// reference and must outlive the call.
asio::awaitable<std::expected<Json, std::string>> save_chat_snippet(AppHandle& app, std::string contents,
                                                                    std::string suggested_name) {
    // config.toml is read on the blocking pool, never on a runtime worker.
    auto setting = co_await rt::spawn_blocking(&settings::resolve_chat_snippets);
    if (!setting) co_return std::unexpected(setting.error());
    if (!setting->enabled)
        co_return std::unexpected(
            std::string("Saving chat code blocks is turned off — enable it in Settings → Agent Chat."));
    // Exactly 4 MiB still passes. Refusing here means no folder is created and no dialog opens.
    if (contents.size() > max_snippet_bytes)
        co_return std::unexpected(std::string("This code block is too large to save (4 MiB limit)."));
    const std::string name = sanitize_suggested_name(suggested_name);
    const std::filesystem::path folder = setting->dir;
    // Captures a copy, since folder is needed again for the dialog. A creation error is dropped
    // and the dialog is opened regardless.
    auto make_folder = [folder] {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    };
    co_await rt::spawn_blocking(std::move(make_folder));

    auto [tx, rx] = rt::Oneshot<AppHandle::SaveAnswer>::channel();
    auto answer = [tx = std::move(tx)](AppHandle::SaveAnswer a) mutable { (void)tx.send(std::move(a)); };
    if (!app.save_file_dialog(folder.string(), name, std::move(answer)))
        co_return std::unexpected(std::string("couldn't open the save dialog"));
    auto chosen = co_await rx.recv();
    // The answer has three layers, peeled in order: whether one arrived at all, whether the
    // location is usable, and whether a path was picked. An empty innermost value is a cancel and
    // returns null, not an error.
    if (!chosen) co_return std::unexpected(std::string("couldn't open the save dialog"));
    if (!*chosen) co_return std::unexpected("unusable save location: " + chosen->error());
    if (!**chosen) co_return Json(nullptr);
    const std::filesystem::path target = ***chosen;
    // The text is moved into the task, but target is copied because the result below still needs
    // it.
    auto write = [target, contents = std::move(contents)] { return core::replace_atomic(target, contents); };
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written) {
        const auto& e = written.error();
        co_return std::unexpected(
            fmt::format("io error reading {}: {}", e.path.string(), e.errc ? e.errc.message() : e.message()));
    }
    co_return Json(core::utf8_lossy(target.native()));
}

void add_snippet_commands(std::vector<Command>& c) {
    // The argument names are the keys the interface sends, listed in the order of the function's
    // parameters after the handle.
    c.push_back(command<Mode::async>("save_chat_snippet", &save_chat_snippet, handle,
                                     arg<std::string>("contents"), arg<std::string>("suggestedName")));
}

}  // namespace corvane::app::chat
