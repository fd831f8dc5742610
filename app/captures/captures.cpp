/*
 * Runs a command on an open SSH session, redacts and stamps the output, and keeps it as a JSON
 * file that can later be listed, read, compared or deleted. capture_one is the writing path: it
 * finds the device, takes the session's lock, runs the command, builds the record and saves it.
 * The record functions take the folder as an argument and do blocking file work; the coroutines
 * around them find the folder, move that work to the blocking pool and shape the reply. sanitize
 * and is_valid_id share one byte set, so an id built here passes the check on ids coming in.
 */
#include "app/captures/captures.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/session/session_log.hpp"
#include "app/session/terminal_table.hpp"
#include "app/terminal/session_executor.hpp"
#include "core/diff.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "redact/filter.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::captures {

namespace fs = std::filesystem;

namespace {

// Outputs are bounded by the 30 s capture; this only keeps a stray file from
// filling memory.
constexpr std::uint64_t record_limit = 256ull << 20;

// The set has no path separator, which is what keeps an id inside the captures folder. Widening it
// affects both the ids that are made and the ids that are accepted.
bool kept_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The suffix is added to the whole id, so even an id of ".." becomes the plain file name "...json"
// and not a step to the parent folder. Callers holding an id from outside must pass it through
// is_valid_id first.
fs::path record_path(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + ".json");
}

// Builds the path without creating anything; the folder comes into being with the first save, so
// readers must cope with its absence.
std::expected<fs::path, std::string> captures_dir() {
    auto config = paths::config_dir();
    if (!config) return std::unexpected("no OS config directory");
    return *config / "Corvane" / "captures";
}

std::string io_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kept_byte(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "-" per character: skip the continuation bytes of a UTF-8 sequence.
        out += '-';
        ++i;
        // Only a lead byte (0xC0 and up) takes its continuation bytes along. A stray continuation
        // byte has no lead, so it falls through and gets a "-" of its own.
        if (c >= 0xC0)
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

// The time comes first, so file names sort by time. The same device and stamp give the same id,
// and with it the same file.
std::string make_id(std::string_view device_id, std::string_view captured_at) {
    return sanitize(captured_at) + "__" + sanitize(device_id);
}

// Must accept whatever sanitize can produce, the "__" joint included; otherwise a saved capture
// could not be read or deleted again.
bool is_valid_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) { return kept_byte(static_cast<unsigned char>(c)); });
}

std::string now_rfc3339(std::chrono::system_clock::time_point now) {
    const auto year =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    // The year is checked first because the stamp is compared as text in list_records, which needs
    // years of equal width. The fallback also ends up in the id, as in "unknown__" followed by the
    // device.
    if (year < 0 || year > 9999) return "unknown";
    return rfc3339_utc(now);
}

std::string serialize(const CaptureRecord& record) {
    Json j = Json::object();
    j["id"] = record.id;
    j["device_id"] = record.device_id;
    j["command"] = record.command;
    j["captured_at"] = record.captured_at;
    j["content"] = record.content;
    // Device output may hold bytes that are not valid UTF-8. The replace handler writes a
    // substitute character for them, where the default handler would throw and lose the capture.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Checks run in a fixed order: malformed JSON, then a top-level value that is no object, then a
// repeated key, then the five fields. The first failure is the one reported.
std::expected<CaptureRecord, std::string> parse(std::string_view text) {
    std::set<std::string> seen;
    std::string repeated;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, JsonInput& value) {
        // Depth 1 is the level of the outer object's own keys. The finished object holds each key
        // once, so a repeat can be noticed only here, during parsing. This covers unknown keys
        // too, while repeats inside nested values pass.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            const auto& key = value.get_ref<const std::string&>();
            if (!seen.insert(key).second && repeated.empty()) repeated = key;
        }
        // Returning true keeps the value; false would drop it from the parsed result.
        return true;
    };
    JsonInput j;
    try {
        j = JsonInput::parse(text.begin(), text.end(), callback);
    } catch (const JsonInput::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!j.is_object()) return std::unexpected(std::string("expected a JSON object"));
    if (!repeated.empty()) return std::unexpected(fmt::format("duplicate key \"{}\"", repeated));
    CaptureRecord r;
    const std::array<std::pair<const char*, std::string*>, 5> fields{{{"id", &r.id},
                                                                      {"device_id", &r.device_id},
                                                                      {"command", &r.command},
                                                                      {"captured_at", &r.captured_at},
                                                                      {"content", &r.content}}};
    // Each entry pairs a key with the member it fills, so a new field needs a line here and one in
    // serialize. On a missing or mistyped key the half-filled record is discarded.
    for (const auto& [key, out] : fields) {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(fmt::format("missing key \"{}\"", key));
        if (!it->is_string()) return std::unexpected(fmt::format("key \"{}\" is not a string", key));
        *out = it->get<std::string>();
    }
    return r;
}

std::expected<void, std::string> save_record(const fs::path& dir, const CaptureRecord& record) {
    // Created 0600, in a folder created 0700: outputs are a device's configuration.
    auto written = core::replace_atomic(record_path(dir, record.id), serialize(record));
    if (written) return {};
    const auto& e = written.error();
    // A folder that cannot be made gets a message of its own, since the cause then lies with the
    // folder and not with this capture.
    if (e.step == core::FileStep::create_folder)
        return std::unexpected("cannot create captures dir: " + io_text(e.errc));
    return std::unexpected("cannot write capture: " + e.message());
}

// The three messages separate a bad id, a file that could not be read and a file that does not
// parse. Any read error is reported as not found, with the system's reason appended.
std::expected<CaptureRecord, std::string> read_record(const fs::path& dir, std::string_view id) {
    if (!is_valid_id(id)) return std::unexpected("invalid capture id");
    auto text = core::read_bounded(record_path(dir, id), record_limit);
    if (!text) return std::unexpected("capture not found: " + text.error().message());
    auto record = parse(*text);
    if (!record) return std::unexpected("corrupt capture: " + record.error());
    return record;
}

// Never fails: a missing folder gives an empty list, and a file that cannot be read or parsed is
// left out, so one damaged capture does not hide the others.
std::vector<CaptureMeta> list_records(const fs::path& dir) {
    std::vector<CaptureMeta> rows;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename();
        if (name.extension() != ".json") continue;
        auto text = core::read_bounded(it->path(), record_limit);
        if (!text) continue;
        auto record = parse(*text);
        if (!record) continue;
        rows.push_back(record->meta());
    }
    // Newest first. The stamps are UTC text of one layout, so comparing them as strings compares
    // the times: "2024-05-02T..." sorts ahead of "2024-05-01T...". The stamp "unknown" sorts
    // before them all, as a letter is greater than a digit.
    std::stable_sort(rows.begin(), rows.end(), [](const CaptureMeta& a, const CaptureMeta& b) {
        return a.captured_at > b.captured_at;
    });
    return rows;
}

// Deleting a capture that is already gone is an error, not a silent success.
std::expected<void, std::string> delete_record(const fs::path& dir, std::string_view id) {
    if (!is_valid_id(id)) return std::unexpected("invalid capture id");
    if (::unlink(record_path(dir, id).c_str()) != 0)
        return std::unexpected("cannot delete capture: " + io_text({errno, std::generic_category()}));
    return {};
}

// The map holds weak pointers, so a lock lives just as long as some caller keeps the returned
// pointer. Overlapping callers for one session get the same mutex. Entries nobody holds are swept
// on each call, which stops the map from growing with every session ever used.
std::shared_ptr<rt::Mutex> CaptureState::session_lock(const std::string& session_id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = m_locks[session_id];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<rt::Mutex>();
        slot = held;
    }
    return held;
}

CaptureRecord new_record(std::string device_id, std::string command, std::string_view output) {
    CaptureRecord record;
    record.content = redact::RedactionFilter::standard().redact(output);
    record.captured_at = now_rfc3339();
    // Needs the stamp set above and must precede the move of device_id below, after which the
    // argument's value is unspecified.
    record.id = make_id(device_id, record.captured_at);
    record.device_id = std::move(device_id);
    record.command = std::move(command);
    return record;
}

namespace {

// Leaves the content out, so listings stay small; the interface gets the text by id through
// read_capture.
Json meta_json(const CaptureMeta& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["device_id"] = m.device_id;
    j["command"] = m.command;
    j["captured_at"] = m.captured_at;
    return j;
}

asio::awaitable<std::expected<CaptureRecord, std::string>> capture_one(
    std::shared_ptr<TerminalTable> terminals, std::shared_ptr<CaptureState> captures, std::string session_id,
    std::string command) {
    // An SSH shell's label is the inventory id it was opened for.
    std::optional<std::string> device_id;
    if (terminals->find(session_id, TerminalKind::ssh)) device_id = terminals->label_of(session_id);
    if (!device_id)
        co_return std::unexpected(fmt::format("session {} not found or not an SSH session", session_id));
    // The pointer is declared before the guard, so the guard is destroyed first and releases a
    // mutex that still exists. Both last to the end of the coroutine, which keeps the session
    // locked through the save as well.
    auto lock = captures->session_lock(session_id);
    auto guard = co_await lock->lock();
    TerminalSessionExecutor executor(terminals);
    auto captured = co_await executor.run_command(session_id, command, agent::command_deadline,
                                                  agent::command_quiet_window);
    if (!captured) co_return std::unexpected(captured.error().message());
    CaptureRecord record = new_record(std::move(*device_id), std::move(command), captured->text);
    auto dir = captures_dir();
    if (!dir) co_return std::unexpected(dir.error());
    // The record is copied into the job because the caller still gets it back after the save.
    auto save = [dir = *dir, record] { return save_record(dir, record); };
    auto saved = co_await rt::spawn_blocking(std::move(save));
    if (!saved) co_return std::unexpected(saved.error());
    co_return record;
}

using JsonReply = asio::awaitable<std::expected<Json, std::string>>;

JsonReply capture_command(std::shared_ptr<TerminalTable> terminals, std::shared_ptr<CaptureState> captures,
                          std::string session_id, std::string command) {
    auto record = co_await capture_one(terminals, captures, std::move(session_id), std::move(command));
    if (!record) co_return std::unexpected(record.error());
    co_return meta_json(record->meta());
}

// Runs the commands in list order, one at a time. The session's lock is taken per command, so a
// capture from elsewhere may run between two of them. A failed command does not stop the rest.
JsonReply run_collection(std::shared_ptr<TerminalTable> terminals, std::shared_ptr<CaptureState> captures,
                         std::string session_id, std::vector<std::string> commands) {
    Json done = Json::array();
    std::vector<std::string> failures;
    for (auto& command : commands) {
        // Trimming serves the test alone; a command that is not blank is sent exactly as given.
        if (core::trim_unicode_space(command).empty()) continue;
        auto record = co_await capture_one(terminals, captures, session_id, command);
        if (record)
            done.push_back(meta_json(record->meta()));
        else
            failures.push_back(command + ": " + record.error());
    }
    // An error is returned only when nothing was saved and something failed. With three commands
    // of which one fails, the reply holds the two saved rows; a list of blank commands gives an
    // empty array.
    if (done.empty() && !failures.empty())
        co_return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
    co_return done;
}

JsonReply list_captures() {
    auto dir = captures_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto list = [dir = *dir] { return list_records(dir); };
    auto rows = co_await rt::spawn_blocking(std::move(list));
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(meta_json(row));
    co_return out;
}

JsonReply read_capture(std::string id) {
    // read_record makes the same check; doing it here answers a bad id without a trip to the
    // blocking pool.
    if (!is_valid_id(id)) co_return std::unexpected("invalid capture id");
    auto dir = captures_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto read = [dir = *dir, id] { return read_record(dir, id); };
    auto record = co_await rt::spawn_blocking(std::move(read));
    if (!record) co_return std::unexpected(record.error());
    co_return Json(std::move(record->content));
}

asio::awaitable<std::expected<void, std::string>> delete_capture(std::string id) {
    if (!is_valid_id(id)) co_return std::unexpected("invalid capture id");
    auto dir = captures_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto remove = [dir = *dir, id] { return delete_record(dir, id); };
    co_return co_await rt::spawn_blocking(std::move(remove));
}

JsonReply diff_captures(std::string a, std::string b) {
    if (!is_valid_id(a) || !is_valid_id(b)) co_return std::unexpected("invalid capture id");
    auto dir = captures_dir();
    if (!dir) co_return std::unexpected(dir.error());
    // Both files are read and compared in one blocking job, as a long diff would also hold up a
    // runtime worker. The first argument is the old side and the second the new.
    auto diff = [dir = *dir, a, b]() -> std::expected<Json, std::string> {
        auto old_record = read_record(dir, a);
        if (!old_record) return std::unexpected(old_record.error());
        auto new_record = read_record(dir, b);
        if (!new_record) return std::unexpected(new_record.error());
        Json out;
        to_json(out, core::diff_lines(old_record->content, new_record->content));
        return out;
    };
    co_return co_await rt::spawn_blocking(std::move(diff));
}

std::expected<std::string, std::string> captures_dir_path() {
    auto dir = captures_dir();
    if (!dir) return std::unexpected(dir.error());
    // A path is raw bytes on this platform and need not be UTF-8, while the reply must be valid
    // text.
    return core::utf8_lossy(dir->native());
}

}  // namespace

// The command names and argument keys are the contract with the interface. Argument order here
// must follow the parameter order of each function.
void add_capture_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("capture_command", &capture_command, state<TerminalTable>("terminals"),
                                     state<CaptureState>("captures"), arg<std::string>("sessionId"),
                                     arg<std::string>("command")));
    c.push_back(command<Mode::async>("run_collection", &run_collection, state<TerminalTable>("terminals"),
                                     state<CaptureState>("captures"), arg<std::string>("sessionId"),
                                     arg<std::vector<std::string>>("commands")));
    c.push_back(command<Mode::async>("list_captures", &list_captures));
    c.push_back(command<Mode::async>("read_capture", &read_capture, arg<std::string>("id")));
    c.push_back(command<Mode::async>("delete_capture", &delete_capture, arg<std::string>("id")));
    c.push_back(
        command<Mode::async>("diff_captures", &diff_captures, arg<std::string>("a"), arg<std::string>("b")));
    c.push_back(command<Mode::sync>("captures_dir_path", &captures_dir_path));
}

}  // namespace corvane::app::captures
