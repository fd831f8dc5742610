/*
 * Finds a command by name, runs it and sees that its call is answered once; it also words the
 * refusals and detects fields given twice. Dispatcher asks CommandTable::find for the command and
 * passes the call to its run function, which extracts the inputs and answers through the
 * Responder. The table is indexed in its constructor and only read afterwards.
 */
#include "app/ipc/dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/json_keys.hpp"

namespace corvane::app {

void EventSink::emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                            Taken taken) {
    Json payload = Json::object();
    payload["session_id"] = session_id;
    // Raw output need not be valid UTF-8, which JSON text requires. Three bytes become four
    // characters, and a single byte becomes two with no padding.
    payload["data_b64"] = core::base64_encode_unpadded(bytes);
    emit_paced(event, payload, std::move(taken));
}

Responder& Responder::operator=(Responder&& other) noexcept {
    // Without this test, assigning a responder to itself would answer its own pending call with
    // the error.
    if (this != &other) {
        if (m_fn) m_fn(std::unexpected(std::string("command ended without a reply")));
        // A moved-from function may still be non-empty, so exchange clears it; otherwise the
        // destructor of `other` could answer the same call again.
        m_fn = std::exchange(other.m_fn, nullptr);
        m_text = std::exchange(other.m_text, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (m_fn) m_fn(std::unexpected(std::string("command ended without a reply")));
}

void Responder::reply(IpcResult result) {
    if (!m_fn) return;
    // Emptied before the call, so a reply made from inside `fn` finds nothing left to answer.
    auto fn = std::exchange(m_fn, nullptr);
    m_text = nullptr;
    fn(std::move(result));
}

void Responder::reply_text(std::string json) {
    // Without a text callback the text is dropped and the call stays open, so callers test
    // takes_text() first, as reply_with does.
    if (!takes_text()) return;
    m_fn = nullptr;
    auto text = std::exchange(m_text, nullptr);
    text(std::move(json));
}

std::string missing_state_text(std::string_view key, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`: the state object was never registered with the "
        "shell",
        key, command);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::optional<std::string> repeated_field(const IpcCall& call, std::string_view key,
                                          std::span<const std::string_view> fields) {
    // For the key `payload` the prefix is `/payload/`: `/payload/adds` yields the member `adds`,
    // while `/payload/adds/0/name` still contains a slash and is skipped as a deeper object's
    // member.
    const std::string prefix = "/" + core::json_pointer_segment(key) + "/";
    for (const auto& pointer : call.repeated_keys) {
        if (!pointer.starts_with(prefix)) continue;
        const std::string_view member = std::string_view(pointer).substr(prefix.size());
        if (member.find('/') != std::string_view::npos) continue;
        std::string name;
        // Undoes JSON Pointer escaping, `~1` for a slash and `~0` for a tilde. A single pass
        // matters: `~01` must become `~1`, not a slash.
        for (std::size_t i = 0; i < member.size(); ++i) {
            if (member[i] == '~' && i + 1 < member.size()) {
                name += member[++i] == '1' ? '/' : '~';
            } else {
                name += member[i];
            }
        }
        if (std::find(fields.begin(), fields.end(), name) != fields.end()) return name;
    }
    return std::nullopt;
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace detail {

std::string exception_text(std::exception_ptr e) {
    try {
        // Rethrowing is how the stored exception's type is recovered. `e` must not be null; the
        // callers pass current_exception() from inside a catch block.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("internal error: {}", ex.what());
    } catch (...) {
        return "internal error";
    }
}

}  // namespace detail

namespace {

// Needs eight readable bytes at `p`, at any alignment. The value depends on the machine's byte
// order, which is harmless because words are only compared with others made here.
std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

CommandTable::CommandTable(std::vector<Command> commands) : m_commands(std::move(commands)) {
    for (std::size_t i = 0; i < m_commands.size(); ++i) {
        auto name = m_commands[i].name;
        if (name.size() < min_name || name.size() > max_name)
            throw std::invalid_argument(fmt::format("command name `{}` is not 8 to 27 bytes long", name));
        // Must run before the push_back below: find sees only the names indexed so far, and would
        // otherwise report each name as its own duplicate.
        if (find(name)) throw std::invalid_argument(fmt::format("command `{}` is declared twice", name));
        m_by_length[name.size() - min_name].push_back(
            {word_at(name.data()), word_at(name.data() + name.size() - 8), static_cast<std::uint16_t>(i)});
    }
}

const Command* CommandTable::find(std::string_view name) const noexcept {
    // Also guards the reads below, since a name under eight bytes would be read past its ends.
    if (name.size() < min_name || name.size() > max_name) return nullptr;
    const std::uint64_t head = word_at(name.data());
    const std::uint64_t tail = word_at(name.data() + name.size() - 8);
    for (const auto& cand : m_by_length[name.size() - min_name]) {
        if (cand.head != head || cand.tail != tail) continue;
        const Command& c = m_commands[cand.index];
        // The size test comes first because the subtraction would wrap below 16. A 19-byte name
        // such as bulk_update_devices has three bytes, at offsets 8 to 10, left to compare.
        if (name.size() <= 16 || std::memcmp(c.name.data() + 8, name.data() + 8, name.size() - 16) == 0)
            return &c;
    }
    return nullptr;
}

// Commands and inputs keep their declared order, so the listing also shows the order of
// extraction.
Json CommandTable::listing() const {
    Json out = Json::array();
    for (const auto& c : m_commands) {
        Json inputs = Json::array();
        for (const auto& in : c.inputs) {
            const char* source = in.source == InputSpec::Source::arg     ? "arg"
                                 : in.source == InputSpec::Source::state ? "state"
                                                                         : "handle";
            inputs.push_back(
                {{"source", source}, {"key", in.key}, {"kind", in.kind}, {"optional", in.optional}});
        }
        out.push_back(
            {{"name", c.name}, {"mode", c.mode == Mode::sync ? "sync" : "async"}, {"inputs", inputs}});
    }
    return out;
}

bool Dispatcher::invoke_handler(IpcCall&& call) const {
    const Command* c = m_table->find(call.cmd);
    // The call has not been moved from yet, so its responder is still with the caller, who can
    // reject it.
    if (!c) return false;
    c->run(m_ctx, std::move(call));
    // True means the command was started; an asynchronous one may reply later.
    return true;
}

}  // namespace corvane::app
