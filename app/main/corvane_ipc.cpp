// corvane-ipc: the core with its real command table, driven by JSON lines.
//   in:  {"id": 1, "cmd": "list_devices", "args": {}}
//   out: {"id": 1, "ok": <value>} or {"id": 1, "err": "<message>"}, and
//        {"event": "<name>", "payload": <value>} as events happen.
// Calls are answered concurrently; the driver exits 0 once stdin is closed and
// every reply is written. `corvane-ipc --commands` prints the command table.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "api/client.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/ipc/dispatch.hpp"
#include "app/ipc/reply_line.hpp"
#include "app/main/large_buffers.hpp"
#include "app/pcap/live_capture.hpp"
#include "app/settings/resolvers.hpp"
#include "core/base64.hpp"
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

    LineWriter() : m_stdout_pipe(stdout_is_pipe()), m_pipe_bytes(widen_pipe()), m_thread([this] { run(); }) {}
    ~LineWriter() { close(); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // `written`, when given, is called once the line is out.
    void write(std::string line, Written written = nullptr) {
        queue({std::move(line), {}, "\n", std::move(written)});
    }

    // One line written as its head, a value's text and its tail; `written`,
    // when given, is called once the line is out.
    void write(std::string head, std::string text, std::string_view tail, Written written = nullptr) {
        queue({std::move(head), std::move(text), tail, std::move(written)});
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

    bool has_room() {
        std::lock_guard lock(m_mutex);
        return m_unpaced_bytes <= max_unpaced_bytes;
    }

    // `room` is called once there is room: at once when there is, else on
    // the writer's thread once enough is written.
    void when_room(std::move_only_function<void()> room) {
        {
            std::lock_guard lock(m_mutex);
            if (m_unpaced_bytes > max_unpaced_bytes) {
                m_on_room = std::move(room);
                return;
            }
        }
        room();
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
        std::unique_lock lock(m_mutex);
        if (write_now(line)) {
            ++m_queued;
            ++m_written;
            m_progress.notify_all();
            lock.unlock();
            if (line.written) line.written();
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
            if (m_on_room && m_unpaced_bytes <= max_unpaced_bytes) {
                auto room = std::exchange(m_on_room, nullptr);
                lock.unlock();
                room();
                lock.lock();
            }
        }
    }

    static bool stdout_is_pipe() {
        struct stat st {};
        return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    }

    // Its size, once widened; 0 when it cannot say.
    std::size_t widen_pipe() const {
        if (!m_stdout_pipe) return 0;
        // Past the system's pipe-max-size this fails, and the pipe keeps its size.
        (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wide_pipe_bytes);
        const int bytes = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
    }

    // Bytes a write can surely add to the pipe now: all of it once the reader
    // has taken everything. (A pipe with unread bytes may hold each write's
    // last bytes in a page of its own, so their count does not tell its room.)
    std::size_t pipe_room() const {
        int unread = 0;
        if (m_pipe_bytes == 0 || ::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread != 0) return 0;
        return m_pipe_bytes;
    }

    // Under the mutex: a line with nothing queued before it and no batch being
    // written goes out at once when the pipe has room for all of it, so the
    // caller is never blocked. A line of at most PIPE_BUF bytes is whole or
    // nothing, and a pipe that polls writable has room for it; a longer one
    // (terminal output) goes when the reader has emptied the pipe and it fits:
    // a wake-up of the writer per output event cost more than the write.
    bool write_now(const Line& line) {
        if (!m_stdout_pipe || m_writing || !m_queue.empty()) return false;
        if (line.size() > PIPE_BUF) {
            if (line.size() > pipe_room()) return false;
        } else {
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLOUT) == 0) return false;
        }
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
    std::move_only_function<void()> m_on_room;
    std::uint64_t m_queued = 0;
    std::uint64_t m_written = 0;
    bool m_closing = false;
    bool m_writing = false;
    const bool m_stdout_pipe;
    const std::size_t m_pipe_bytes;
    std::thread m_thread;
};

class StdoutEvents final : public corvane::app::EventSink {
    static constexpr std::string_view output_line_tail = "\"}}\n";

public:
    explicit StdoutEvents(LineWriter& out) : m_out(out) {}
    void emit(std::string_view event, const Json& payload) override { m_out.write(line(event, payload)); }
    void emit_paced(std::string_view event, const Json& payload, Taken taken) override {
        m_out.write(line(event, payload), std::move(taken));
    }
    // The same line as the payload's JSON would give, without running a
    // megabyte of base64 through the JSON escaper: its alphabet needs none.
    void emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                     Taken taken) override {
        std::string head = R"({"event":)" + dump(Json(event)) + R"(,"payload":{"session_id":)" +
                           dump(Json(session_id)) + R"(,"data_b64":")";
        m_out.write(std::move(head), corvane::core::base64_encode_unpadded(bytes), output_line_tail,
                    std::move(taken));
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

// One request line: the call to dispatch, or nothing when the line is blank or
// was refused (its reply then written).
std::optional<corvane::app::IpcCall> parse_request(std::string_view line, LineWriter& out, Pending& pending) {
    using namespace corvane;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    // Array arguments stay text until their command reads them: an import's
    // thousands of devices are then read one at a time, not built as a tree
    // of megabytes first.
    core::CheckedJson parsed = core::parse_json_checked(line, max_request_depth, "args");
    JsonInput& request = parsed.value;
    if (parsed.too_deep) {
        out.write(
            reply_line(nullptr, std::unexpected(fmt::format("invalid request: nested deeper than {} levels",
                                                            max_request_depth))));
        return std::nullopt;
    }
    Json id = request.is_object() && request.contains("id") ? Json(request["id"]) : Json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        out.write(reply_line(
            id, std::unexpected(std::string("invalid request: expected an object with a string `cmd`"))));
        return std::nullopt;
    }
    app::IpcCall call;
    call.cmd = request["cmd"].get<std::string>();
    if (auto it = request.find("args"); it != request.end() && !it->is_null()) {
        if (!it->is_object()) {
            out.write(
                reply_line(id, std::unexpected(std::string("invalid request: `args` must be an object"))));
            return std::nullopt;
        }
        call.args = std::move(*it);
        call.array_texts = std::move(parsed.array_texts);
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
    return call;
}

// Calls the reader hands to the main thread, one at a time: synchronous
// commands run there, as they always have, so that none holds up the loop the
// requests are read on.
class MainThreadCalls {
public:
    using Done = std::move_only_function<void()>;

    void push(corvane::app::IpcCall call, Done done) {
        std::lock_guard lock(m_mutex);
        m_call.emplace(std::move(call));
        m_done = std::move(done);
        m_ready.notify_one();
    }

    // The reader is done, having failed when `error` is set.
    void finish(std::exception_ptr error) {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_error = error;
        m_ready.notify_one();
    }

    // Runs each call handed over until the reader is done; rethrows its failure.
    template <class Dispatch>
    void run(Dispatch&& dispatch) {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_call || m_finished; });
            if (!m_call) {
                if (m_error) std::rethrow_exception(m_error);
                return;
            }
            auto call = std::move(*m_call);
            m_call.reset();
            auto done = std::move(m_done);
            lock.unlock();
            dispatch(std::move(call));
            done();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::optional<corvane::app::IpcCall> m_call;
    Done m_done;
    bool m_finished = false;
    std::exception_ptr m_error;
};

// A completion handler as a plain callback that resumes it on its own executor.
template <class Handler>
auto resumer(Handler handler) {
    return [handler = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    };
}

// The bytes read and not handled yet. Grown by realloc: a line of megabytes
// (an import's devices) then mostly keeps the pages it has filled, where a
// string copies them into new ones at each doubling.
class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer() { std::free(m_data); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::string_view view() const { return {m_data, m_size}; }
    std::size_t size() const { return m_size; }
    void drop_front(std::size_t n) {
        if (n == 0) return;
        std::memmove(m_data, m_data + n, m_size - n);
        m_size -= n;
    }
    // Free room at the end, at least `n` bytes.
    asio::mutable_buffer room(std::size_t n) {
        if (m_capacity - m_size < n) {
            const std::size_t capacity = std::max(m_capacity * 2, m_size + n);
            void* grown = std::realloc(m_data, capacity);
            if (!grown) throw std::bad_alloc();
            m_data = static_cast<char*>(grown);
            m_capacity = capacity;
        }
        return asio::buffer(m_data + m_size, m_capacity - m_size);
    }
    // `n` bytes were written into the room.
    void filled(std::size_t n) { m_size += n; }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Request lines read on the loop that sends HTTP requests: such a request
// then starts where it was read, with no thread woken between the line and
// the socket. Asynchronous commands are started from here as they were from
// the main thread; synchronous ones are handed to the main thread, and the
// next line is read once they have run, so the order of calls is kept.
asio::awaitable<void> read_requests(asio::posix::stream_descriptor in, LineWriter& out, Pending& pending,
                                    const corvane::app::CommandTable& table,
                                    const corvane::app::Dispatcher& dispatcher, MainThreadCalls& main_calls) {
    using namespace corvane;
    LineBuffer buffer;
    std::size_t start = 0;  // the first byte not handled yet
    std::size_t scan = 0;   // no newline before this
    bool eof = false;
    for (;;) {
        const std::size_t newline = buffer.view().find('\n', scan);
        if (newline == std::string::npos && !eof) {
            buffer.drop_front(start);
            start = 0;
            scan = buffer.size();
            std::error_code ec;
            const std::size_t n = co_await in.async_read_some(buffer.room(1 << 16),
                                                              asio::redirect_error(asio::use_awaitable, ec));
            buffer.filled(n);
            // An error ends the input as the end of the file does.
            eof = static_cast<bool>(ec);
            continue;
        }
        if (newline == std::string::npos && start == buffer.size()) co_return;
        // Replies wait in the writer's queue; a caller that sends without
        // reading them is not read from until they are out.
        if (!out.has_room())
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [&out](auto handler) { out.when_room(resumer(std::move(handler))); }, asio::use_awaitable);
        const std::size_t end = newline == std::string::npos ? buffer.size() : newline;
        auto call = parse_request(buffer.view().substr(start, end - start), out, pending);
        start = scan = newline == std::string::npos ? buffer.size() : newline + 1;
        if (!call) continue;
        const app::Command* command = table.find(call->cmd);
        if (!command) {
            call->responder.reply(std::unexpected(app::unknown_command_text(call->cmd)));
        } else if (command->mode == app::Mode::sync) {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [&main_calls, &call](auto handler) {
                    main_calls.push(std::move(*call), resumer(std::move(handler)));
                },
                asio::use_awaitable);
        } else {
            dispatcher.invoke_handler(std::move(*call));
        }
    }
}

// The descriptor the reader polls: the pipe on stdin opened again, so that the
// non-blocking mode it needs is not also set for whoever else holds the pipe.
// None when stdin is no pipe (a file, a terminal), which is then read by
// blocking reads on the main thread.
std::optional<asio::posix::stream_descriptor> pollable_stdin(const asio::any_io_executor& loop) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    const int fd = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    asio::posix::stream_descriptor in(loop);
    std::error_code ec;
    in.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return in;
}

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
    const app::CommandTable& table = app::command_table();
    app::Dispatcher dispatcher(table, {&states, &handle, &runtime});
    Pending pending;
    const auto dispatch = [&dispatcher](app::IpcCall call) {
        std::string name = call.cmd;
        if (!dispatcher.invoke_handler(std::move(call)))
            call.responder.reply(std::unexpected(app::unknown_command_text(name)));
    };

    asio::any_io_executor loop = runtime.executor();
    if (auto app_state = states.get<app::AppState>(); app_state && app_state->api_client)
        loop = app_state->api_client->executor(loop);
    if (auto in = pollable_stdin(loop)) {
        MainThreadCalls main_calls;
        asio::co_spawn(loop, read_requests(std::move(*in), out, pending, table, dispatcher, main_calls),
                       [&main_calls](std::exception_ptr error) { main_calls.finish(error); });
        main_calls.run(dispatch);
    } else {
        std::string line;
        // Replies wait in the writer's queue; a caller that sends without
        // reading them is not read from until they are out.
        while ((out.wait_for_room(), std::getline(std::cin, line)))
            if (auto call = parse_request(line, out, pending)) dispatch(std::move(*call));
    }
    pending.wait_all();
    // No tcpdump outlives the driver.
    if (auto captures = states.get<app::pcap::PcapState>()) app::pcap::stop_all(*captures);
    runtime.shutdown();
    out.close();
    return 0;
}
