/*
 * Turns the capture pane's commands into JSON replies or error texts. A command that reads one
 * capture first resolves its id to a shared handle, so a close that arrives meanwhile cannot take
 * the data away. Work that touches the packet file, and the rendering of the digest, then goes to
 * the blocking pool with that handle; replies built from the in-memory index alone are made
 * directly. Failures a task foresees come back as their own text, while a thrown exception gains a
 * prefix that names the task.
 */
#include "app/pcap/pcap_commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/pcap/live_capture.hpp"
#include "app/pcap/registry.hpp"
#include "app/pcap/views.hpp"
#include "pcap/digest.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::pcap {

namespace pc = corvane::pcap;

namespace {

using Reply = std::expected<Json, std::string>;
using Opt = std::optional<std::string>;

// Rethrowing is the way to get at the exception behind the pointer. Something thrown that is not a
// std::exception has no text, so the digest command, for example, would answer "digest failed:
// unknown failure".
std::string cmd_failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The switch first, then the capture; every command that takes an id starts so.
std::expected<CaptureHandle, std::string> cmd_lookup(const PcapState& state, const std::string& id) {
    // The switch wins over the id: while capture is off, even an unknown id answers with the
    // disabled text.
    if (!capture_enabled()) return std::unexpected(std::string(disabled_text));
    auto capture = state.get(id);
    // A null handle ends here as an error, so callers may dereference a successful result without
    // a further test.
    if (!capture) return std::unexpected(unknown_capture_text(id));
    return capture;
}

// Runs `f` on the blocking pool; a task that throws answers "{prefix}: {what}".
template <class F>
asio::awaitable<Reply> cmd_on_pool(std::string_view prefix, F f) {
    std::exception_ptr failure;
    // Only exceptions take the prefix. An error that `f` returns as a Reply passes through
    // unchanged, so a bad filter shows its own message without "row query failed" before it.
    try {
        co_return co_await rt::spawn_blocking(std::move(f));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return std::unexpected(fmt::format("{}: {}", prefix, cmd_failure_text(failure)));
}

// Both refusals come before the indexing, so a switched-off or full registry costs no file read.
// The new capture enters the registry inside the pool task, which is why the task holds its own
// shared pointer to the state.
asio::awaitable<Reply> cmd_open_file(std::shared_ptr<PcapState> state, std::string path) {
    if (!capture_enabled()) co_return std::unexpected(std::string(disabled_text));
    if (auto room = ensure_room(*state); !room) co_return std::unexpected(room.error());
    auto work = [state, path]() -> Reply {
        auto capture = open_and_index(path);
        if (!capture) return std::unexpected(capture.error());
        // The summary has to be made before the insert, which moves the capture away.
        Json summary = summarize(*capture);
        state->insert(std::move(*capture));
        return summary;
    };
    // A failed open reaches this point as an ordinary error and has inserted nothing.
    auto opened = co_await cmd_on_pool("indexing task failed", std::move(work));
    co_return opened;
}

// Neither listing nor closing asks for the capture switch, so captures opened before it was turned
// off can still be seen and closed. The listed handles are held until the loop ends, so a
// concurrent close does not disturb it.
Json cmd_list_open(std::shared_ptr<PcapState> state) {
    Json out = Json::array();
    for (const auto& capture : state->open_in_order()) out.push_back(summarize(*capture));
    return out;
}

// An id that is not open is ignored without an error. Tasks already running on the capture keep
// their own handles and finish.
void cmd_close_capture(std::shared_ptr<PcapState> state, std::string id) {
    state->remove(id);
}

asio::awaitable<Reply> cmd_overview(std::shared_ptr<PcapState> state, std::string id) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) co_return std::unexpected(capture.error());
    // The handle is copied into the task, so the index and findings that the renderer reads
    // outlive a close. The limits are positional and must stay in the member order of
    // DigestLimits.
    auto work = [capture = *capture]() -> Reply {
        return Json(pc::render(capture->index, capture->findings, pc::DigestLimits{8, 10, 12, 12'288}));
    };
    co_return co_await cmd_on_pool("digest failed", std::move(work));
}

asio::awaitable<Reply> cmd_rows(std::shared_ptr<PcapState> state, std::string id, Opt filter,
                                std::uint32_t offset, std::uint32_t limit) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) co_return std::unexpected(capture.error());
    // An oversized limit is lowered silently, not refused: a request for 2000 rows gets at most
    // 500. The offset needs no such step, because rows_page answers one past the end with an empty
    // page.
    limit = std::min(limit, max_page_rows);
    auto work = [capture = *capture, filter, offset, limit]() -> Reply {
        auto page = rows_page(*capture, filter, offset, limit);
        if (!page) return std::unexpected(page.error());
        return page->to_json();
    };
    co_return co_await cmd_on_pool("row query failed", std::move(work));
}

// The number is 1-based, as in the row list. dissect_one checks it, so 0 or a number past the last
// packet comes back as an error text.
asio::awaitable<Reply> cmd_packet_detail(std::shared_ptr<PcapState> state, std::string id,
                                         std::uint64_t number) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) co_return std::unexpected(capture.error());
    auto work = [capture = *capture, number]() -> Reply {
        auto dissection = dissect_one(*capture, number);
        if (!dissection) return std::unexpected(dissection.error());
        return detail_layers(*dissection);
    };
    co_return co_await cmd_on_pool("dissection failed", std::move(work));
}

// One packet's read also leaves the dispatch thread, like every other file read.
asio::awaitable<Reply> cmd_packet_bytes_of(std::shared_ptr<PcapState> state, std::string id,
                                           std::uint64_t number) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) co_return std::unexpected(capture.error());
    auto work = [capture = *capture, number]() -> Reply {
        auto bytes = packet_bytes(*capture, number);
        if (!bytes) return std::unexpected(bytes.error());
        // Bytes are sent as one array element each: a packet with 60 captured bytes gives an array
        // of 60.
        Json out = Json::array();
        for (auto b : *bytes) out.push_back(b);
        return out;
    };
    co_return co_await cmd_on_pool("packet read failed", std::move(work));
}

// Reads only the index in memory, so it can answer without the pool. The sort tag and the limit go
// on unchecked because conversations() handles an unknown tag and an excessive limit itself.
Reply cmd_conversations_of(std::shared_ptr<PcapState> state, std::string id, std::string by,
                           std::uint32_t limit) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) return std::unexpected(capture.error());
    return conversations((*capture)->index, by, limit);
}

Reply cmd_protocol_tree_of(std::shared_ptr<PcapState> state, std::string id) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) return std::unexpected(capture.error());
    return protocol_tree((*capture)->index);
}

// The findings were worked out when the file was indexed; this only formats them, in their stored
// order.
Reply cmd_findings_of(std::shared_ptr<PcapState> state, std::string id) {
    auto capture = cmd_lookup(*state, id);
    if (!capture) return std::unexpected(capture.error());
    Json out = Json::array();
    for (const auto& finding : (*capture)->findings) out.push_back(finding_row(finding));
    return out;
}

// The sense flips here: validate_filter returns a text on failure and nothing on success. It needs
// no capture, so a filter can be checked before one is open.
std::expected<void, std::string> cmd_validate(std::string expr) {
    if (auto error = validate_filter(expr)) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace

// Arguments are bound by position, so each list must follow the parameter order of its function,
// while the quoted names are the keys of the request. Functions that return an awaitable are
// registered as async and plain ones as sync; changing a function from one to the other means
// changing its mode here too.
void add_pcap_commands(std::vector<Command>& c) {
    const auto s = state<PcapState>("state");
    c.push_back(command<Mode::async>("pcap_open_file", &cmd_open_file, s, arg<std::string>("path")));
    c.push_back(command<Mode::sync>("pcap_list_open", &cmd_list_open, s));
    c.push_back(command<Mode::sync>("pcap_close", &cmd_close_capture, s, arg<std::string>("captureId")));
    c.push_back(command<Mode::async>("pcap_overview", &cmd_overview, s, arg<std::string>("captureId")));
    c.push_back(command<Mode::async>("pcap_rows", &cmd_rows, s, arg<std::string>("captureId"),
                                     arg<Opt>("filter"), arg<std::uint32_t>("offset"),
                                     arg<std::uint32_t>("limit")));
    c.push_back(command<Mode::async>("pcap_packet_detail", &cmd_packet_detail, s,
                                     arg<std::string>("captureId"), arg<std::uint64_t>("number")));
    c.push_back(command<Mode::async>("pcap_packet_bytes", &cmd_packet_bytes_of, s,
                                     arg<std::string>("captureId"), arg<std::uint64_t>("number")));
    c.push_back(command<Mode::sync>("pcap_conversations", &cmd_conversations_of, s,
                                    arg<std::string>("captureId"), arg<std::string>("by"),
                                    arg<std::uint32_t>("limit")));
    c.push_back(
        command<Mode::sync>("pcap_protocol_tree", &cmd_protocol_tree_of, s, arg<std::string>("captureId")));
    c.push_back(command<Mode::sync>("pcap_findings", &cmd_findings_of, s, arg<std::string>("captureId")));
    c.push_back(command<Mode::sync>("pcap_validate_filter", &cmd_validate, arg<std::string>("expr")));
    c.push_back(command<Mode::sync>("pcap_filter_fields", &filter_field_rows));
    add_live_capture_commands(c);
}

}  // namespace corvane::app::pcap
