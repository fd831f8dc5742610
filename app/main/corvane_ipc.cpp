// corvane-ipc: the core with its real command table, driven by JSON lines.
//   in:  {"id": 1, "cmd": "list_devices", "args": {}}
//   out: {"id": 1, "ok": <value>} or {"id": 1, "err": "<message>"}, and
//        {"event": "<name>", "payload": <value>} as events happen.
// Calls are answered concurrently; the driver exits 0 once stdin is closed and
// every reply is written. `corvane-ipc --commands` prints the command table.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/ipc/dispatch.hpp"
#include "app/ipc/reply_line.hpp"
#include "app/main/large_buffers.hpp"
#include "app/pcap/live_capture.hpp"
#include "app/settings/resolvers.hpp"
#include "core/json_keys.hpp"
#include "core/log.hpp"

namespace {

using corvane::Json;
using corvane::JsonInput;
using corvane::app::IpcResult;
using corvane::app::reply_line;

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lines for stdout, written by a thread of their own: a reader of the driver
// that falls behind (or stops reading) must never block a runtime worker.
// Terminal output is paced: its emitter learns when its line is written and
// sends the next one only then. Everything else is queued at once; its amount
// is bounded by the request loop, which waits for room before reading on.
// A line goes to the descriptor from the buffers it was written in: a reply of
// megabytes is neither moved to make room for its head nor copied by stdio.
// A short line that finds the writer idle and the pipe with room goes out from
// the caller's thread: waking the writer would cost more than the write.
// A pipe on stdout is widened to 1 MiB (the usual pipe-max-size): an 8 MiB
// reply through the default 64 KiB is over a hundred hand-overs between writer
// and reader, each a wake-up on either side.
class LineWriter {
public:
    using Written = corvane::app::EventSink::Taken;
    static constexpr std::size_t max_unpaced_bytes = 1 << 20;

    static constexpr int wide_pipe_bytes = 1 << 20;

    LineWriter() : m_stdout_pipe(stdout_is_pipe()), m_thread([this] { run(); }) {
        // Past the system's pipe-max-size this fails, and the pipe keeps its size.
        if (m_stdout_pipe) (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wide_pipe_bytes);
    }
    ~LineWriter() { close(); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // `written`, when given, is called once the line is out.
    void write(std::string line, Written written = nullptr) {
        queue({std::move(line), {}, "\n", std::move(written)});
    }

    // One line written as its head, a value's text and its tail.
    void write(std::string head, std::string text, std::string_view tail) {
        queue({std::move(head), std::move(text), tail, nullptr});
    }

    // Returns once every line queued so far is written.
    void flush() {
        std::unique_lock lock(m_mutex);
        const auto target = m_queued;
        m_progress.wait(lock, [&] { return m_written >= target; });
    }

    void wait_for_room() {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] { return m_unpaced_bytes <= max_unpaced_bytes; });
    }

    // Writes what is queued and ends the thread.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
            m_work.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct Line {
        std::string head;
        std::string text;
        std::string_view tail;  // static text: a newline, or a brace and one
        Written written;

        std::size_t size() const { return head.size() + text.size() + tail.size(); }
    };

    void queue(Line line) {
        std::lock_guard lock(m_mutex);
        if (!line.written && write_now(line)) {
            ++m_queued;
            ++m_written;
            m_progress.notify_all();
            return;
        }
        if (!line.written) m_unpaced_bytes += line.size();
        m_queue.push_back(std::move(line));
        ++m_queued;
        m_work.notify_one();
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] { return !m_queue.empty() || m_closing; });
            if (m_queue.empty()) return;
            std::deque<Line> batch;
            batch.swap(m_queue);
            m_writing = true;
            lock.unlock();
            write_all(batch);
            std::size_t unpaced = 0;
            for (auto& line : batch) {
                if (line.written)
                    line.written();
                else
                    unpaced += line.size();
            }
            const auto count = batch.size();
            batch.clear();
            lock.lock();
            m_writing = false;
            m_unpaced_bytes -= unpaced;
            m_written += count;
            m_progress.notify_all();
        }
    }

    static bool stdout_is_pipe() {
        struct stat st {};
        return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    }

    // Under the mutex: a line of at most PIPE_BUF bytes, with nothing queued
    // before it and no batch being written, goes out at once when the pipe has
    // room. Such a write is whole or nothing, and a pipe that polls writable
    // has room for it, so the caller is never blocked.
    bool write_now(const Line& line) {
        if (!m_stdout_pipe || m_writing || !m_queue.empty() || line.size() > PIPE_BUF) return false;
        pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) return false;
        iovec pieces[3];
        std::size_t count = 0;
        for (std::string_view piece : {std::string_view(line.head), std::string_view(line.text), line.tail})
            if (!piece.empty()) pieces[count++] = {const_cast<char*>(piece.data()), piece.size()};
        write_pieces(pieces, count);
        return true;
    }

    // Every piece, unless the reader is gone: that loses the rest, as with any
    // writer to a closed pipe.
    static void write_pieces(iovec* pieces, std::size_t count) {
        std::size_t first = 0;
        while (first < count) {
            const ssize_t n = ::writev(STDOUT_FILENO, pieces + first, static_cast<int>(count - first));
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            auto left = static_cast<std::size_t>(n);
            while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
            if (first < count) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
    }

    // The batch in as few calls as the descriptor takes. A reader gone (a
    // closed pipe) loses the rest, as with any writer to it.
    static void write_all(const std::deque<Line>& batch) {
        std::vector<iovec> pieces;
        pieces.reserve(std::min<std::size_t>(3 * batch.size(), IOV_MAX));
        const auto add = [&pieces](std::string_view piece) {
            if (!piece.empty()) pieces.push_back({const_cast<char*>(piece.data()), piece.size()});
        };
        auto line = batch.begin();
        while (line != batch.end()) {
            pieces.clear();
            for (; line != batch.end() && pieces.size() + 3 <= IOV_MAX; ++line) {
                add(line->head);
                add(line->text);
                add(line->tail);
            }
            write_pieces(pieces.data(), pieces.size());
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_progress;
    std::deque<Line> m_queue;
    std::size_t m_unpaced_bytes = 0;
    std::uint64_t m_queued = 0;
    std::uint64_t m_written = 0;
    bool m_closing = false;
    bool m_writing = false;
    const bool m_stdout_pipe;
    std::thread m_thread;
};

class StdoutEvents final : public corvane::app::EventSink {
public:
    explicit StdoutEvents(LineWriter& out) : m_out(out) {}
    void emit(std::string_view event, const Json& payload) override { m_out.write(line(event, payload)); }
    void emit_paced(std::string_view event, const Json& payload, Taken taken) override {
        m_out.write(line(event, payload), std::move(taken));
    }

private:
    static std::string line(std::string_view event, const Json& payload) {
        return R"({"event":)" + dump(Json(event)) + R"(,"payload":)" + dump(payload) + "}";
    }

    LineWriter& m_out;
};

// Counts calls still waiting for their reply.
class Pending {
public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void done() {
        std::lock_guard lock(m_mutex);
        if (--m_count == 0) m_zero.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(m_mutex);
        m_zero.wait(lock, [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_zero;
    std::size_t m_count = 0;
};

// Tests plug and pull USB cables in a fake sysfs tree with device nodes of
// their own; only this driver reads these two variables.
corvane::console::HotplugOptions console_ports() {
    corvane::console::HotplugOptions options;
    if (const char* root = std::getenv("CORVANE_TEST_SYSFS_ROOT"); root && *root)
        options.ports.sysfs_root = root;
    if (const char* dev = std::getenv("CORVANE_TEST_DEV_DIR"); dev && *dev) options.ports.dev_dir = dev;
    return options;
}

// Far deeper than any call the interface makes. Copying and printing a value
// recurse through its levels, so a line nested without bound (as its `id`, say)
// would overflow the stack.
constexpr int max_request_depth = 64;

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc > 1 && std::string_view(argv[1]) == "--commands") {
        std::cout << app::command_table().listing().dump(2) << '\n';
        return 0;
    }
    std::ios::sync_with_stdio(false);
    app::keep_large_buffers_on_heap();
    // The same logging as the application, so that tests can read what a run logs.
    core::log::init(app::settings::resolve_file_logging());

    LineWriter out;
    StdoutEvents events(out);
    rt::Runtime runtime;
    app::AppHandle handle(events, [&out](int code) {
        out.flush();
        std::_Exit(code);
    });
    app::StateRegistry states;
    if (auto setup =
            app::install_core_state(states, runtime, handle, app::build_app_state(), console_ports());
        !setup) {
        // What stops the application's start-up stops the driver too.
        std::cerr << "corvane-ipc: " << setup.error() << '\n';
        return 1;
    }
    app::Dispatcher dispatcher(app::command_table(), {&states, &handle, &runtime});
    Pending pending;

    std::string line;
    // Replies wait in the writer's queue; a caller that sends without reading
    // them is not read from until they are out.
    while ((out.wait_for_room(), std::getline(std::cin, line))) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        core::CheckedJson parsed = core::parse_json_checked(line, max_request_depth);
        JsonInput& request = parsed.value;
        if (parsed.too_deep) {
            out.write(reply_line(nullptr,
                                 std::unexpected(fmt::format("invalid request: nested deeper than {} levels",
                                                             max_request_depth))));
            continue;
        }
        Json id = request.is_object() && request.contains("id") ? Json(request["id"]) : Json(nullptr);
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            out.write(reply_line(
                id, std::unexpected(std::string("invalid request: expected an object with a string `cmd`"))));
            continue;
        }
        app::IpcCall call;
        call.cmd = request["cmd"].get<std::string>();
        if (auto it = request.find("args"); it != request.end() && !it->is_null()) {
            if (!it->is_object()) {
                out.write(reply_line(
                    id, std::unexpected(std::string("invalid request: `args` must be an object"))));
                continue;
            }
            call.args = std::move(*it);
            for (const auto& pointer : parsed.repeated)
                if (pointer.starts_with("/args/")) call.repeated_keys.push_back(pointer.substr(5));
        }
        // A raw body instead of JSON arguments, as the shell can deliver.
        call.bytes_payload = request.contains("bytes");
        pending.add();
        // A value's own text goes out in its own buffer, between the line's
        // head and tail.
        call.responder = app::Responder(
            [&out, &pending, id](IpcResult result) {
                out.write(reply_line(id, result));
                pending.done();
            },
            [&out, &pending, id](std::string json) {
                out.write(app::ok_line_head(id), std::move(json), app::ok_line_tail);
                pending.done();
            });
        std::string name = call.cmd;
        if (!dispatcher.invoke_handler(std::move(call)))
            call.responder.reply(std::unexpected(app::unknown_command_text(name)));
    }
    pending.wait_all();
    // No tcpdump outlives the driver.
    if (auto captures = states.get<app::pcap::PcapState>()) app::pcap::stop_all(*captures);
    runtime.shutdown();
    out.close();
    return 0;
}
