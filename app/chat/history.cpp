/*
 * Saves chats as redacted JSON files, one per chat and named after its UUID, and reads them back
 * at restore. On the way out, persist_chat checks the id, redacts the messages, has
 * history_file_text build the JSON, and replaces the file. On the way in, load_all picks
 * candidates by name, size and modification time, parses each one strictly, and returns the newest
 * chats, oldest first. A file that fails a check is skipped rather than ending the restore.
 * to_json and read_chat_message are the two halves of the message format and must change together.
 * The only shared state is the redaction filter, built on first use.
 */
#include "app/chat/history.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/errno_text.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "redact/filter.hpp"
#include "redact/json_members.hpp"

namespace corvane::app::chat {

namespace {

// Built on the first call and then shared by all redaction here; the language makes that first
// initialisation thread-safe.
const redact::RedactionFilter& filter() {
    static const redact::RedactionFilter instance = redact::RedactionFilter::standard();
    return instance;
}

// A tool call's input is the model's text and can carry a secret as much as
// an output can: a command that sets a password, a request body with a
// token. Each text in it is redacted as an output is, and what a member of a
// secret-like name holds is replaced whole, as in an API body.
void redact_input(JsonInput& value, bool secret) {
    // The secret flag is only ever switched on while descending: once a key matches, every string
    // and number below it is replaced, however deeply nested. Booleans and nulls are left as they
    // are.
    if (value.is_object()) {
        for (auto& [key, item] : value.items())
            redact_input(item, secret || redact::is_secret_member_name(key));
    } else if (value.is_array()) {
        // List items have no name of their own, so they inherit the flag of the member that holds
        // the list.
        for (auto& item : value) redact_input(item, secret);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Text that already begins with a marker is not replaced whole, so the name in a marker
        // from an earlier save is not overwritten with this one. It goes through the ordinary
        // redaction below instead.
        if (secret && !text.empty() && !text.starts_with("[REDACTED:")) {
            value = "[REDACTED:" + std::string(redact::kJsonSecretName) + "]";
            return;
        }
        // A body written as one string is JSON text of its own.
        const std::string members = redact::redact_json_members(
            text,
            [](std::string_view name, std::string_view) { return "[REDACTED:" + std::string(name) + "]"; });
        // Members are handled first, while the text still has its JSON shape; the general filter
        // then runs over the result.
        value = filter().redact(members);
    } else if (secret && value.is_number()) {
        // The number becomes a string, so the type of a redacted member can differ after a
        // restore.
        value = "[REDACTED:" + std::string(redact::kJsonSecretName) + "]";
    }
}

bool is_hex(char c) {
    return core::hex_digit_value(c) >= 0;
}

bool is_hyphenated(std::string_view t) {
    // 32 hex digits and 4 hyphens make 36 characters, grouped 8-4-4-4-12, which puts the hyphens
    // at indexes 8, 13, 18 and 23.
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
    }
    return true;
}

// Duplicate keys and nesting past the limit make the text unusable; the
// plain parser would keep the last duplicate and recurse without bound.
std::optional<JsonInput> parse_strict(std::string_view text) {
    // One set of seen keys per open object, innermost last. The same key may therefore recur at
    // another level: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    bool bad = false;
    auto cb = [&](int depth, JsonInput::parse_event_t event, JsonInput& parsed) {
        // Once the text is found bad the answer stays no, and the key stack is not touched again.
        if (bad) return false;
        switch (event) {
            case JsonInput::parse_event_t::object_start:
                // The parser reports the outermost value at depth 0, so adding one counts the
                // level being opened; nesting of exactly max_history_depth is still accepted.
                if (depth + 1 > max_history_depth) bad = true;
                keys.emplace_back();
                break;
            case JsonInput::parse_event_t::array_start:
                // Arrays count towards the depth but need no key set, since keys only occur
                // directly inside objects.
                if (depth + 1 > max_history_depth) bad = true;
                break;
            case JsonInput::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case JsonInput::parse_event_t::key:
                if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) bad = true;
                break;
            default:
                break;
        }
        return !bad;
    };
    auto value = JsonInput::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    // A syntax error shows up as a discarded value because exceptions are off; the flag covers
    // text that is valid JSON but breaks the rules above.
    if (bad || value.is_discarded()) return std::nullopt;
    return value;
}

std::expected<std::string, std::string> string_field(const JsonInput& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
    return it->get<std::string>();
}

template <class U>
std::expected<U, std::string> unsigned_field(const JsonInput& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    // A negative number or one with a fraction is not of the unsigned kind and fails here. The
    // range check comes before the cast, so 4294967296 is an error for a 32-bit field instead of
    // wrapping to 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<U>::max())
        return std::unexpected(fmt::format("field `{}` is not a {}-bit unsigned number", key, sizeof(U) * 8));
    return static_cast<U>(it->get<std::uint64_t>());
}

struct ParsedFile {
    std::uint32_t version = 0;
    std::string model;
    std::uint64_t saved_at = 0;
    std::vector<ChatMessage> messages;
};

// All or nothing: one bad message rejects the whole file. Members with other names are ignored.
std::expected<ParsedFile, std::string> parse_history_file(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("not a history object"));
    const JsonInput& object = *parsed;
    ParsedFile out;
    auto version = unsigned_field<std::uint32_t>(object, "version");
    if (!version) return std::unexpected(version.error());
    out.version = *version;
    // The id must be present as a string but is not kept; load_all takes the chat id from the file
    // name.
    if (auto id = string_field(object, "chat_id"); !id) return std::unexpected(id.error());
    auto model = string_field(object, "model");
    if (!model) return std::unexpected(model.error());
    out.model = std::move(*model);
    auto saved_at = unsigned_field<std::uint64_t>(object, "saved_at");
    if (!saved_at) return std::unexpected(saved_at.error());
    out.saved_at = *saved_at;
    auto messages = object.find("messages");
    if (messages == object.end() || !messages->is_array())
        return std::unexpected(std::string("field `messages` is not an array"));
    out.messages.reserve(messages->size());
    for (const auto& m : *messages) {
        auto message = read_chat_message(m);
        if (!message) return std::unexpected(message.error());
        out.messages.push_back(std::move(*message));
    }
    return out;
}

// Each missing folder is created 0700: the history holds the user's conversations.
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder) {
    // Builds the path up one component at a time, so missing parents are created before their
    // children. Folders that already exist answer EEXIST and keep the mode they have.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(std::error_code(errno, std::system_category()));
    }
    std::error_code ec;
    // EEXIST is also what mkdir answers when a plain file has the name, so the final path is
    // checked to be a directory.
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

}  // namespace

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count, which the unsigned cast would turn into
    // a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The member names and role values written here are the ones read_chat_message requires.
Json to_json(const ChatMessage& message) {
    Json j = Json::object();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, chat_message::User>) {
                j["role"] = "user";
                j["text"] = m.text;
            } else if constexpr (std::is_same_v<T, chat_message::Assistant>) {
                j["role"] = "assistant";
                j["text"] = m.text;
            } else {
                j["role"] = "tool_use";
                j["id"] = m.id;
                j["name"] = m.name;
                // Converted through the sorted type, so nested objects keep byte order.
                j["input"] = Json::parse(m.input.dump(-1, ' ', false, JsonInput::error_handler_t::replace));
                j["output"] = m.output;
                j["is_error"] = m.is_error;
            }
        },
        message);
    return j;
}

// Compact, without line breaks. Bytes that are not valid UTF-8 become the replacement character,
// where the library's default would throw.
std::string compact_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every member of the role must be present with the right type; nothing is filled in with a
// default. Only a tool call's input may be any JSON value.
std::expected<ChatMessage, std::string> read_chat_message(const JsonInput& value) {
    if (!value.is_object()) return std::unexpected(std::string("a message is not an object"));
    auto role = string_field(value, "role");
    if (!role) return std::unexpected(role.error());
    if (*role == "user" || *role == "assistant") {
        auto text = string_field(value, "text");
        if (!text) return std::unexpected(text.error());
        if (*role == "user") return chat_message::User{std::move(*text)};
        return chat_message::Assistant{std::move(*text)};
    }
    if (*role != "tool_use") return std::unexpected(std::string("unknown role"));
    chat_message::ToolUse use;
    auto id = string_field(value, "id");
    if (!id) return std::unexpected(id.error());
    auto name = string_field(value, "name");
    if (!name) return std::unexpected(name.error());
    auto output = string_field(value, "output");
    if (!output) return std::unexpected(output.error());
    auto input = value.find("input");
    if (input == value.end()) return std::unexpected(std::string("missing field `input`"));
    auto is_error = value.find("is_error");
    if (is_error == value.end() || !is_error->is_boolean())
        return std::unexpected(std::string("field `is_error` is not a boolean"));
    use.id = std::move(*id);
    use.name = std::move(*name);
    use.input = *input;
    use.output = std::move(*output);
    use.is_error = is_error->get<bool>();
    return use;
}

// Accepts four spellings: 32 bare hex digits, the hyphenated form, that form in braces (36 + 2 =
// 38 characters), and that form after the 9-character "urn:uuid:" prefix. None of them can contain
// a slash or a dot, which matters because the id becomes a file name.
bool is_uuid_text(std::string_view t) {
    if (t.size() == 32) return std::all_of(t.begin(), t.end(), is_hex);
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') return is_hyphenated(t.substr(1, 36));
    if (t.starts_with("urn:uuid:")) return is_hyphenated(t.substr(9));
    return is_hyphenated(t);
}

std::string log_name(const std::filesystem::path& path) {
    auto name = path.filename();
    // A path ending in a slash has an empty last component, so "/a/b/" is named "b" through its
    // parent. The root has no name at all and ends up as "<unnamed>".
    if (name.empty()) name = path.parent_path().filename();
    if (name.empty() || name == "." || name == "..") return "<unnamed>";
    return core::utf8_lossy(name.native());
}

std::expected<std::string, std::string> history_file_text(std::string_view chat_id, std::string_view model,
                                                          std::uint64_t saved_at,
                                                          const std::vector<ChatMessage>& messages) {
    try {
        Json file = Json::object();
        // load_all accepts this number only, so the two must change together.
        file["version"] = 1;
        file["chat_id"] = std::string(chat_id);
        file["model"] = std::string(model);
        file["saved_at"] = saved_at;
        Json list = Json::array();
        for (const auto& m : messages) list.push_back(to_json(m));
        file["messages"] = std::move(list);
        return compact_text(file);
    } catch (const std::exception& e) {
        // The JSON library reports failure by throwing; callers get it as an ordinary error
        // instead.
        return std::unexpected(std::string(e.what()));
    }
}

// The messages are taken by value, so redaction rewrites this function's copy and not the running
// chat's list.
std::expected<void, std::string> persist_chat(const std::filesystem::path& folder, std::string_view chat_id,
                                              std::string_view model, std::vector<ChatMessage> messages) {
    // Checked before the id is used in a path.
    if (!is_uuid_text(chat_id))
        return std::unexpected("refusing a non-UUID chat id: " + core::quote_text(chat_id));
    // A chat without messages counts as saved, and no folder or file is created for it.
    if (messages.empty()) return {};
    const auto& f = filter();
    // Redaction works on the raw texts, before the JSON is built and its escaping changes quotes
    // and line breaks in them.
    for (auto& m : messages) {
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, chat_message::ToolUse>) {
                    v.output = f.redact(v.output);
                    redact_input(v.input, false);
                } else
                    v.text = f.redact(v.text);
            },
            m);
    }
    auto text = history_file_text(chat_id, model, now_seconds(), messages);
    if (!text) return std::unexpected(text.error());
    // The folder holds the user's conversations: private to the user.
    if (auto made = make_private_folders(folder); !made)
        return std::unexpected("cannot create the history folder: " + made.error().message());
    auto target = folder / (std::string(chat_id) + ".json");
    auto written = core::replace_atomic(target, *text, core::ReplaceOptions{0600, 0700});
    if (!written) {
        const auto& e = written.error();
        return std::unexpected(
            fmt::format("io error reading {}: {}", e.path.string(), e.errc ? e.errc.message() : e.message()));
    }
    return {};
}

std::expected<void, std::string> delete_chat(const std::filesystem::path& folder, std::string_view chat_id) {
    if (!is_uuid_text(chat_id))
        return std::unexpected("refusing a non-UUID chat id: " + core::quote_text(chat_id));
    auto target = folder / (std::string(chat_id) + ".json");
    // A file that does not exist counts as deleted; a chat that never had a message has none.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("could not remove the chat history file: " + core::errno_text(errno));
    return {};
}

// Returns at most cap chats, oldest save first. A folder that cannot be opened, for instance
// because it does not exist yet, gives an empty list.
std::vector<RestoredChat> load_all(const std::filesystem::path& folder, std::size_t cap) {
    struct Candidate {
        std::filesystem::file_time_type::duration mtime;
        std::filesystem::path path;
        std::string stem;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        const std::string ext = path.extension().native();
        if (ext != ".json") continue;
        const std::string stem = path.stem().native();
        // The stem becomes the chat id, so a name that is not valid UTF-8 is passed over.
        if (core::utf8_valid_up_to(stem) != stem.size()) continue;
        if (!is_uuid_text(stem)) {
            CORVANE_LOG_WARN("app::chat::history", "ignoring non-UUID file in the chat history folder",
                             field("file", log_name(path)));
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (static_cast<std::uint64_t>(st.st_size) > max_history_file_bytes) {
            CORVANE_LOG_WARN("app::chat::history", "skipping oversized chat history file",
                             field("file", log_name(path)),
                             field("bytes", static_cast<std::uint64_t>(st.st_size)));
            continue;
        }
        // Used only to order candidates against each other, so it need not match the file clock's
        // own epoch.
        auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        candidates.push_back(
            {std::chrono::duration_cast<std::filesystem::file_time_type::duration>(mtime), path, stem});
    }
    // Newest first, with the name deciding between equal times so that the choice does not depend
    // on directory order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.mtime != b.mtime) return a.mtime > b.mtime;
        return a.stem > b.stem;
    });
    // Twice the cap is read, so that files skipped below as unreadable, corrupt or empty can be
    // made up for: a cap of 8 reads up to 16. A cap too large to double becomes the maximum
    // instead of overflowing.
    const std::size_t keep =
        cap > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : cap * 2;
    if (candidates.size() > keep) {
        CORVANE_LOG_WARN("app::chat::history",
                         "older chat histories left on disk (tab cap); they are not deleted",
                         field("skipped", candidates.size() - keep));
        candidates.resize(keep);
    }
    std::vector<RestoredChat> out;
    for (const auto& c : candidates) {
        // The limit is applied again because the file may have grown since its size was taken.
        auto text = core::read_bounded(c.path, max_history_file_bytes);
        if (!text || core::utf8_valid_up_to(*text) != text->size()) {
            CORVANE_LOG_WARN("app::chat::history", "skipping unreadable chat history file",
                             field("file", log_name(c.path)));
            continue;
        }
        auto parsed = parse_history_file(*text);
        if (!parsed) {
            CORVANE_LOG_WARN("app::chat::history", "skipping corrupt chat history file",
                             field("file", log_name(c.path)));
            continue;
        }
        if (parsed->version != 1) {
            CORVANE_LOG_WARN("app::chat::history", "skipping chat history from an unknown format version",
                             field("file", log_name(c.path)), field("version", parsed->version));
            continue;
        }
        auto& messages = parsed->messages;
        // Drops messages from the front, so the latest part of a long conversation is what
        // remains.
        if (messages.size() > max_restored_messages)
            messages.erase(messages.begin(),
                           messages.end() - static_cast<std::ptrdiff_t>(max_restored_messages));
        // An empty chat would otherwise take a place under the cap.
        if (messages.empty()) continue;
        out.push_back({c.stem, std::move(parsed->model), std::move(messages), parsed->saved_at});
    }
    // From here the save time recorded in the file decides, not the modification time, which a
    // copy or a backup can change.
    std::stable_sort(out.begin(), out.end(), [](const RestoredChat& a, const RestoredChat& b) {
        if (a.saved_at != b.saved_at) return a.saved_at < b.saved_at;
        return a.chat_id < b.chat_id;
    });
    // The list is in ascending order, so the surplus is cut from the front: with 10 chats and a
    // cap of 8, the 2 oldest go. Their files stay on disk.
    if (out.size() > cap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
    return out;
}

}  // namespace corvane::app::chat
