/*
 * Records network traffic by running tcpdump under a separate supervisor process, and offers this
 * to the interface as commands. A start checks the request, writes two marker files beside the
 * capture, spawns the supervisor and registers a LiveCapture that ties process, files and tasks
 * together. From then on one coroutine drains the error output into a log and a short in-memory
 * head, while another rewrites the heartbeat and sends an update each second. A stop aborts the
 * monitor, removes the sentinel, waits, ends what is left of the process group and only then
 * reaps, because a reaped process can no longer be signalled. Waits on processes run through
 * rt::spawn_blocking when a coroutine needs them, so the executor stays free.
 */
#include "app/pcap/live_capture.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/ipc/json_reader.hpp"
#include "app/paths.hpp"
#include "app/settings/resolvers.hpp"
#include "core/ascii.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "pcap/digest.hpp"
#include "pcap/sanitize.hpp"
#include "rt/blocking.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::app::pcap {

namespace fs = std::filesystem;
namespace pc = corvane::pcap;
using namespace std::chrono_literals;
using core::log::field;

namespace {

// A supervisor still running after this long counts as started; there is no other sign of success.
// It applies to the direct attempt and the pkexec attempt separately.
constexpr auto live_start_wait = 1500ms;
// Limit between removing the sentinel and killing the process. stop_all spends it once for all
// captures together.
constexpr auto live_stop_wait = 13s;
// Shared by the writer of the supervisor log, the reader of its tail and the read of a failed
// start's output, so a log written here fits the bounded read.
constexpr std::size_t live_log_cap = 256 * 1024;
// The head stays in memory, so the reason for an early end can be given without reading the log
// file.
constexpr std::size_t live_head_cap = 8 * 1024;

using LiveReply = std::expected<Json, std::string>;

// Builds the payload of every capture update. The packet count is null because it is not known
// while tcpdump runs, and `error` is null unless the process ended by itself.
Json live_stats(const std::string& id, std::string_view state, std::uint64_t bytes, std::uint64_t elapsed,
                std::optional<std::string> error = std::nullopt) {
    Json j = Json::object();
    j["capture_id"] = id;
    j["state"] = state;
    j["file_bytes"] = bytes;
    j["elapsed_secs"] = elapsed;
    j["packets"] = nullptr;
    j["error"] = error ? Json(*error) : Json(nullptr);
    return j;
}

// Missing folders of `path` are created 0700; existing ones are left as they are.
std::error_code live_make_dirs(const fs::path& path) {
    fs::path partial;
    // Goes through the path prefix by prefix: for /a/b/c it tries /, /a, /a/b and /a/b/c. EEXIST
    // is the usual answer for the leading parts and is not a failure.
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
    }
    std::error_code ec;
    // EEXIST is also what mkdir gives for a plain file of that name, so the final path still has
    // to be checked for being a folder.
    if (!fs::is_directory(path, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

// The supervisor is looked for in the folder of the running executable, and in /usr/bin only when
// the /proc link cannot be read.
fs::path live_supervisor_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path("/usr/bin") : self.parent_path()) / pc::supervisor_program;
}

// Everything left in the pipe of a process that has ended; a descendant that
// keeps it open is not waited for beyond `limit`.
std::string live_read_rest(int fd, std::chrono::milliseconds limit) {
    std::string out;
    if (fd < 0) return out;
    // The deadline is fixed once, so interrupted calls and a slow trickle of output cannot stretch
    // the total wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf;
    // The size is tested before each read, so the result can pass the cap by up to 4095 bytes.
    while (out.size() < live_log_cap) {
        // Rounded up so that a remaining 0.4 ms still gives a poll of 1 ms; rounded down it would
        // be 0 and end the loop early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the time ran out, a negative value a real error. Either way the text gathered
        // so far is returned.
        if (ready <= 0) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string live_first_line(std::string_view text) {
    return std::string(core::trim_unicode_space(text.substr(0, text.find('\n'))));
}

// Carries the running child from the blocking worker back to live_start, which takes its error
// pipe and logs whether pkexec was used.
struct LiveSpawned {
    core::Child child;
    bool elevated = false;
};

// Starts the supervisor, once more through pkexec when the interface needs
// administrator rights. Blocking: up to two waits of 1.5 s.
std::expected<LiveSpawned, std::string> live_spawn(const std::vector<std::string>& args,
                                                   const fs::path& capture) {
    const fs::path supervisor = live_supervisor_path();
    // Standard output is dropped, but the error output is piped: its text decides below whether a
    // failed start is worth a second try with administrator rights.
    const core::SpawnOptions options{core::ChildOutput::null, core::ChildOutput::pipe, true};
    auto direct = core::spawn(supervisor.string(), args, options);
    // tcpdump itself is started by the supervisor, which names it when it is missing.
    if (!direct)
        return std::unexpected(fmt::format(
            "could not run the capture supervisor {}: {}. It is built and installed beside the program.",
            settings::path_text(supervisor), core::errno_text(direct.error())));
    // Not ended within the wait means the supervisor is up. Everything below handles a process
    // that has already exited.
    if (!direct->wait_end_for(live_start_wait)) return LiveSpawned{std::move(*direct), false};
    const std::string err = live_read_rest(direct->err_fd(), 2s);
    auto status = direct->wait();
    const std::string outcome = status ? status->describe() : core::errno_text(status.error());
    // Tested before the general permission check, because a refusal on the output folder is not
    // lifted by pkexec and must not lead to a password prompt.
    if (pc::is_output_permission_error(err, capture)) return std::unexpected(capture_dir_refused(capture));
    // Only a permission error goes on to pkexec. Any other failure is reported by its first line,
    // or by the exit status when nothing was printed.
    if (!pc::is_permission_error(err)) {
        std::string line = live_first_line(core::utf8_lossy(err));
        if (line.empty()) return std::unexpected(fmt::format("the capture exited immediately ({})", outcome));
        return std::unexpected(pc::long_field(line));
    }
    // pkexec takes the program to run as its first argument, so the supervisor's path goes in
    // front of the unchanged arguments.
    std::vector<std::string> elevated_args{supervisor.string()};
    elevated_args.insert(elevated_args.end(), args.begin(), args.end());
    auto elevated = core::spawn("pkexec", elevated_args, options);
    if (!elevated)
        return std::unexpected(
            fmt::format("could not request administrator rights: {}", core::errno_text(elevated.error())));
    // pkexec keeps running while it waits for the user's answer, so a prompt left open longer than
    // the wait also counts as started. A later refusal then shows up as an early end in
    // live_monitor.
    if (!elevated->wait_end_for(live_start_wait)) return LiveSpawned{std::move(*elevated), true};
    const std::string elevated_err = live_read_rest(elevated->err_fd(), 2s);
    auto elevated_status = elevated->wait();
    std::string line = live_first_line(core::utf8_lossy(elevated_err));
    if (!line.empty()) return std::unexpected(pc::long_field(line));
    return std::unexpected(fmt::format(
        "the elevated capture exited immediately ({}). Administrator rights may have been declined.",
        elevated_status ? elevated_status->describe() : core::errno_text(elevated_status.error())));
}

// Copies the process's error output into the supervisor log (capped) until
// the last writer closes it.
asio::awaitable<void> live_drain(int fd, fs::path log, std::shared_ptr<LiveErrorOutput> out) {
    // The descriptor owns `fd` from here on and closes it when the coroutine ends.
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    std::array<char, 4096> buf;
    std::size_t logged = 0;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), rt::use_tuple);
        // Received bytes are handled before `ec` is looked at, so data that arrives together with
        // an error is not lost.
        if (n > 0) {
            const std::string_view chunk(buf.data(), n);
            bool closed = false;
            {
                // The lock covers only the shared head and flag; the file is written after its
                // release, so wait_done and ended_reason are not held up by the disk.
                std::lock_guard lock(out->mutex);
                if (out->head.size() < live_head_cap)
                    out->head.append(chunk.substr(0, live_head_cap - out->head.size()));
                closed = out->closed;
            }
            // Past the cap, or once the capture is closed, the loop still goes on reading and
            // throws the data away. If it stopped, the pipe would fill up and block the process
            // writing to it.
            if (!closed && logged < live_log_cap) {
                const auto kept = chunk.substr(0, live_log_cap - logged);
                // write_private returns an error, so the negated result means success. A failed
                // write sets the counter to the cap, which ends further attempts for this capture.
                if (!core::write_private(log, kept, core::PrivateWrite::append))
                    logged += kept.size();
                else
                    logged = live_log_cap;
            }
        }
        if (ec) break;
    }
    std::lock_guard lock(out->mutex);
    // Set under the mutex that wait_done holds while testing it, so a waiter cannot miss the
    // change.
    out->done = true;
    out->done_cv.notify_all();
}

// After the supervisor's end: anything left in its process group (a tcpdump
// whose supervisor was killed) gets TERM, and KILL when the error pipe it
// holds is still open two seconds later. Blocking.
void end_leftovers(const LiveProcess& child, LiveErrorOutput& errors) {
    // Has to run before the process is reaped: signal_group returns false after that, and the
    // leftovers would go on running.
    if (!child.signal_group(SIGTERM)) return;
    // The closing of the error pipe serves as the sign that the last process holding it is gone.
    // wait_done does not tell a timeout from success, so `done` is read again below.
    errors.wait_done(2s);
    bool done = false;
    {
        std::lock_guard lock(errors.mutex);
        done = errors.done;
    }
    if (!done) {
        (void)child.signal_group(SIGKILL);
        errors.wait_done(1s);
    }
}

// Prefers the process's own words and falls back to the exit status when the head holds nothing
// but blank and progress lines. The head is copied so that the search runs without the lock.
std::string ended_reason(LiveErrorOutput& errors, const core::ExitStatus& status) {
    std::string head;
    {
        std::lock_guard lock(errors.mutex);
        head = errors.head;
    }
    auto line = first_error_line(head);
    return line ? *line : fmt::format("the capture process ended ({})", status.describe());
}

// The supervisor log has served once the capture is over.
void remove_supervisor_log(LiveCapture& capture) {
    // The flag is set before the file is removed. Otherwise a chunk that live_drain picks up later
    // would be appended and create the log anew.
    if (capture.errors) {
        std::lock_guard lock(capture.errors->mutex);
        capture.errors->closed = true;
    }
    std::error_code ec;
    fs::remove(pc::capture_sibling(capture.path, "supervisor.log"), ec);
}

// Shares the process and its error output but not the LiveCapture. That object holds this very
// task, so sharing it would make the two keep each other alive.
asio::awaitable<void> live_monitor(AppHandle app, std::shared_ptr<LiveProcess> child,
                                   std::shared_ptr<LiveErrorOutput> errors, fs::path heartbeat, fs::path path,
                                   std::string id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    for (;;) {
        // The counter serves both as the elapsed seconds sent out and as the heartbeat's clock:
        // the file is rewritten at n = 5, 10, 15 and so on. It stops at its maximum instead of
        // wrapping to 0.
        if (n < UINT64_MAX) ++n;
        // A folder that is gone ends the monitor; the stale heartbeat then ends the capture.
        if (n % 5 == 0 && core::write_private(heartbeat, "1")) co_return;
        const std::uint64_t bytes = pc::written_bytes(pc::written_files(path));
        // Only looks at the end without reaping, so the process group can still be signalled and a
        // later stop can still read the exit status.
        if (auto ended = child->peek_end()) {
            // The process ended by itself: what it left running is ended too,
            // and one last update says why.
            auto leftovers = [child, errors] { end_leftovers(*child, *errors); };
            // end_leftovers can wait up to three seconds, hence the worker thread.
            co_await rt::spawn_blocking(std::move(leftovers));
            // The size is measured again, since a tcpdump told to end may have written more after
            // `bytes` was taken.
            app.emit(capture_update_event,
                     live_stats(id, "stopped", pc::written_bytes(pc::written_files(path)), n,
                                ended_reason(*errors, *ended)));
            CORVANE_LOG_WARN("app::pcap", "pcap: capture process ended by itself", field("capture", id),
                             field("status", ended->describe()));
            // The capture stays registered. A later live_stop finds it, sees the early end and
            // reports where the recorded files are.
            co_return;
        }
        app.emit(capture_update_event, live_stats(id, "running", bytes, n));
        // Advancing a fixed point in time, instead of waiting one second from now, keeps the time
        // spent in the loop from adding up to a drift.
        next += 1s;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(rt::use_tuple);
        if (ec) co_return;
    }
}

bool live_enabled() {
    return capture_enabled();
}

asio::awaitable<LiveReply> live_list_interfaces() {
    if (!live_enabled()) co_return std::unexpected(std::string(disabled_text));
    auto list = [] { return pc::list_interfaces(); };
    auto nics = co_await rt::spawn_blocking(std::move(list));
    if (!nics) co_return std::unexpected(nics.error().message());
    Json out = Json::array();
    for (const auto& nic : *nics) out.push_back(nic.to_json());
    co_return out;
}

// Everything that can be refused is checked before the first file is written, so those failures
// leave no marker files behind. The returned id is what live_stop expects.
asio::awaitable<LiveReply> live_start(AppHandle& app, std::shared_ptr<PcapState> state,
                                      CaptureStartRequest request) {
    if (!live_enabled()) co_return std::unexpected(std::string(disabled_text));
    auto dir = capture_dir();
    if (!dir) co_return std::unexpected(dir.error());
    auto list = [] { return pc::list_interfaces(); };
    auto nics = co_await rt::spawn_blocking(std::move(list));
    if (!nics) co_return std::unexpected(nics.error().message());
    auto& settings = request.settings;
    // A filter of blanks only is treated as no filter, and is then also logged as unfiltered.
    if (settings.bpf && core::trim_unicode_space(*settings.bpf).empty()) settings.bpf.reset();
    auto check = [settings, nics = *nics, folder = *dir] { return pc::preflight(settings, nics, folder); };
    auto checked = co_await rt::spawn_blocking(std::move(check));
    if (!checked) co_return std::unexpected(checked.error().message());

    const std::string id = core::new_uuid_v4();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative value; it is raised to 0.
    const auto us =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    // The first eight characters of the id go into the name along with the stamp, which keeps two
    // captures started at the same moment apart.
    const fs::path path = pc::capture_path(*dir, capture_stamp(us), std::string_view(id).substr(0, 8));
    const fs::path sentinel = pc::capture_sibling(path, "running");
    const fs::path heartbeat = pc::capture_sibling(path, "beat");
    // Both markers exist before the supervisor is started with their paths. Removing the sentinel
    // is later the request to stop.
    if (auto ec = core::write_private(sentinel, "1"))
        co_return std::unexpected(fmt::format("could not create stop sentinel: {}", ec.message()));
    if (auto ec = core::write_private(heartbeat, "1"))
        co_return std::unexpected(fmt::format("could not create heartbeat: {}", ec.message()));
    CORVANE_LOG_INFO("app::pcap", "pcap: starting capture", field("interface", settings.interface),
                     field("snaplen", settings.snaplen), field("filtered", settings.bpf.has_value()),
                     field("max_file_mb", settings.max_file_mb), field("max_files", settings.max_files));

    const auto args =
        pc::supervisor_args(sentinel, heartbeat, pc::build_tcpdump_args(settings, path, capture_drop_user()));
    auto start = [args, path] { return live_spawn(args, path); };
    auto spawned = co_await rt::spawn_blocking(std::move(start));
    if (!spawned) {
        CORVANE_LOG_WARN("app::pcap", "pcap: capture failed to start", field("error", spawned.error()));
        // Nothing is running, so the markers go again. Errors of the removal are ignored in favour
        // of the one that explains the failed start.
        std::error_code ec;
        fs::remove(sentinel, ec);
        fs::remove(heartbeat, ec);
        co_return std::unexpected(spawned.error());
    }
    const bool elevated = spawned->elevated;
    // The pipe must be taken out before the child is moved into LiveProcess. release() gives up
    // ownership, which live_drain's descriptor then takes over.
    const int err_fd = spawned->child.take_err().release();
    auto child = std::make_shared<LiveProcess>(std::move(spawned->child));
    CORVANE_LOG_INFO("app::pcap", "pcap: capture process spawned", field("elevated", elevated),
                     field("pid", static_cast<std::int64_t>(child->pid())));
    auto ex = co_await asio::this_coro::executor;
    auto errors = std::make_shared<LiveErrorOutput>();
    if (err_fd >= 0) {
        (void)rt::spawn(ex, live_drain(err_fd, pc::capture_sibling(path, "supervisor.log"), errors));
    } else {
        // Without a pipe no drain will ever set this, and each wait_done would run to its full
        // limit.
        errors->done = true;
    }
    auto capture = std::make_shared<LiveCapture>();
    capture->child = child;
    capture->path = path;
    capture->sentinel = sentinel;
    capture->heartbeat = heartbeat;
    capture->errors = errors;
    capture->monitor = rt::spawn(ex, live_monitor(app, child, errors, heartbeat, path, id));
    // From here on live_stop and stop_all can find the capture by its id.
    state->insert_live(id, capture);
    app.emit(capture_update_event, live_stats(id, "running", 0, 0));
    co_return Json(id);
}

// Text for the debug log, such as "a.pcap (24 B), sub (0 B)". Anything but a regular file, links
// included, shows as 0 B; entries whose size cannot be read are left out.
std::string live_listing(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        const auto size = fs::symlink_status(it->path(), e).type() == fs::file_type::regular
                              ? fs::file_size(it->path(), e)
                              : std::uintmax_t{0};
        if (e) continue;
        entries.push_back(fmt::format("{} ({} B)", core::utf8_lossy(it->path().filename().native()), size));
    }
    return fmt::format("{}", fmt::join(entries, ", "));
}

asio::awaitable<LiveReply> live_stop(AppHandle& app, std::shared_ptr<PcapState> state, std::string id) {
    auto capture = state->take_live(id);
    if (!capture) co_return std::unexpected(fmt::format("no capture is recording with id {}", id));
    // Aborted before the process is asked to end, so that the monitor does not take this stop for
    // an end nobody asked for.
    capture->monitor.abort();
    // Ended before anyone asked: the capture failed, whatever it wrote.
    const auto ended_early = capture->child->peek_end();
    // The early end had to be looked up before this runs: afterwards a process that failed by
    // itself looks the same as one that was stopped.
    auto stop = [id, capture] { return stop_capture(id, *capture); };
    const fs::path path = co_await rt::spawn_blocking(std::move(stop));
    // The tail is read before the log is removed on the next line, and is used only if no file was
    // written.
    const auto tail = supervisor_log_tail(path);
    remove_supervisor_log(*capture);
    const auto files = pc::written_files(path);
    const std::uint64_t total = pc::written_bytes(files);
    CORVANE_LOG_INFO("app::pcap", "pcap: capture wrote", field("files", files.size()), field("bytes", total));
    const fs::path folder = path.has_parent_path() ? path.parent_path() : path;
    if (files.empty()) {
        CORVANE_LOG_DEBUG("app::pcap", "pcap: capture directory contents after a no-output stop",
                          field("dir", settings::path_text(folder)), field("files", live_listing(folder)));
        std::string message = fmt::format(
            "the capture stopped but wrote no packets to {}. Nothing matched the capture filter, the "
            "interface "
            "saw no traffic, or the capture failed to start.",
            settings::path_text(folder));
        if (tail) message += "\n\nThe capture process reported:\n" + *tail;
        co_return std::unexpected(std::move(message));
    }
    // Files from a capture that broke off are kept on disk but not opened; the error names their
    // size, number and folder instead.
    if (ended_early) {
        const std::string reason =
            capture->errors ? ended_reason(*capture->errors, *ended_early)
                            : fmt::format("the capture process ended ({})", ended_early->describe());
        co_return std::unexpected(fmt::format(
            "the capture had already ended before it was stopped: {}. What it recorded ({} B in {} file{}) "
            "is "
            "kept in {}.",
            reason, total, files.size(), files.size() == 1 ? "" : "s", settings::path_text(folder)));
    }
    app.emit(capture_update_event, live_stats(id, "stopped", total, 0));
    // The first entry is taken as the newest of the rotated files. The worker gets its own copy of
    // the path and a share of the registry.
    auto work = [state, newest = files.front().string()]() -> LiveReply {
        auto opened = open_and_index(newest);
        if (!opened) return std::unexpected(opened.error());
        // The summary has to be made before the capture is moved into the registry.
        Json summary = summarize(*opened);
        // The recorded capture is always added, even beyond the limit of open captures.
        state->insert(std::move(*opened));
        return summary;
    };
    std::string failure;
    LiveReply reply;
    // An exception thrown by the indexing is turned into an ordinary error reply instead of
    // leaving the command.
    try {
        reply = co_await rt::spawn_blocking(std::move(work));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (!failure.empty()) co_return std::unexpected(fmt::format("indexing task failed: {}", failure));
    if (!reply) co_return reply;
    if (files.size() > 1)
        CORVANE_LOG_INFO("app::pcap", "capture rotated across multiple files; opened the most recent",
                         field("capture", id), field("segments", files.size()));
    co_return reply;
}

// capture_dir creates a missing folder, so merely asking for the path can create it.
LiveReply live_captures_dir() {
    if (!live_enabled()) return std::unexpected(std::string(disabled_text));
    auto dir = capture_dir();
    if (!dir) return std::unexpected(dir.error());
    return Json(settings::path_text(*dir));
}

std::expected<void, std::string> live_open_captures_dir(AppHandle& app) {
    if (!live_enabled()) return std::unexpected(std::string(disabled_text));
    auto dir = capture_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto opened = app.open_path(settings::path_text(*dir)); !opened)
        return std::unexpected(fmt::format("could not open the capture folder: {}", opened.error()));
    return {};
}

}  // namespace

// Collects the six values by position first, so the array and object forms share all the
// conversion below. Unknown keys of an object are ignored.
std::expected<CaptureStartRequest, std::string> CaptureStartRequest::read_json(const JsonInput& v) {
    const auto& keys = field_names;
    std::array<const JsonInput*, 6> values{};
    if (v.is_array()) {
        if (v.size() != 6)
            return std::unexpected(fmt::format("invalid length {}, expected an array of 6 values", v.size()));
        for (std::size_t i = 0; i < 6; ++i) values[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 6; ++i)
            if (auto it = v.find(keys[i]); it != v.end()) values[i] = &*it;
    } else {
        return std::unexpected(invalid_type(v, "a CaptureStartRequest"));
    }
    // Index 1, the filter, is the one that may be absent. The other pointers are checked here
    // because they are dereferenced below without a further test.
    for (std::size_t i : {0, 2, 3, 4, 5})
        if (!values[i]) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
    CaptureStartRequest r;
    auto iface = ArgReader<std::string>::read(*values[0]);
    if (!iface) return std::unexpected(iface.error());
    r.settings.interface = std::move(*iface);
    // A missing filter and an explicit null both leave it unset; an array has to use null, since
    // its length must be six.
    if (values[1] && !values[1]->is_null()) {
        auto bpf = ArgReader<std::string>::read(*values[1]);
        if (!bpf) return std::unexpected(bpf.error());
        r.settings.bpf = std::move(*bpf);
    }
    // The order follows field_names from index 2 to 4, so the two lists have to be changed
    // together.
    std::uint32_t* numbers[] = {&r.settings.snaplen, &r.settings.max_file_mb, &r.settings.max_files};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = ArgReader<std::uint32_t>::read(*values[2 + i]);
        if (!n) return std::unexpected(n.error());
        *numbers[i] = *n;
    }
    auto duration = ArgReader<std::uint64_t>::read(*values[5]);
    if (!duration) return std::unexpected(duration.error());
    r.max_duration_secs = *duration;
    return r;
}

std::optional<core::ExitStatus> LiveProcess::peek_end() const {
    std::lock_guard lock(m_mutex);
    return m_child.peek_end();
}

// Does not take the mutex, so a stop that waits here for seconds does not hold up peek_end or the
// signals.
bool LiveProcess::wait_end_for(std::chrono::milliseconds limit) const {
    return m_child.wait_end_for(limit);
}

// Blocks, with the mutex held, until the process has exited, so callers use it only once they know
// that it ended or was killed.
void LiveProcess::reap() {
    std::lock_guard lock(m_mutex);
    (void)m_child.wait();
}

// False means that no signal was sent. The stop functions then skip the reaping, which could
// otherwise block without limit.
bool LiveProcess::kill() const {
    std::lock_guard lock(m_mutex);
    return m_child.signal(SIGKILL);
}

bool LiveProcess::signal_group(int sig) const {
    std::lock_guard lock(m_mutex);
    return m_child.signal(sig);
}

// The predicate returns at once when the output is already finished and ignores spurious wake-ups.
// A timeout is not reported.
void LiveErrorOutput::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    done_cv.wait_for(lock, limit, [this] { return done; });
}

// A configured folder is binding: if it is invalid or cannot be created the error is returned,
// with no fallback to the home folder.
std::expected<fs::path, std::string> capture_dir() {
    if (auto configured = settings::resolve_pcap_dir()) {
        const std::string text = settings::path_text(*configured);
        if (auto valid = settings::validate_capture_dir(text); !valid) return std::unexpected(valid.error());
        if (auto ec = live_make_dirs(*configured))
            return std::unexpected(
                fmt::format("the configured capture folder {} cannot be used: {}", text, ec.message()));
        return *configured;
    }
    auto home = paths::home_dir();
    if (!home) return std::unexpected(std::string("could not locate a directory for captures"));
    const fs::path dir = *home / "Corvane" / "captures";
    if (auto ec = live_make_dirs(dir)) return std::unexpected(ec.message());
    return dir;
}

// Tries USER, then LOGNAME, then the account database. LOGNAME counts only when USER is unset or
// not valid UTF-8; a blank USER goes straight to the database.
std::optional<std::string> capture_drop_user() {
    const char* user = std::getenv("USER");
    if (!user || core::utf8_valid_up_to(user) != std::string_view(user).size()) user = std::getenv("LOGNAME");
    if (user && core::utf8_valid_up_to(user) == std::string_view(user).size()) {
        const std::string_view trimmed = core::trim_unicode_space(user);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // The account of the real user id, so tcpdump always writes as the user.
    std::array<char, 4096> buf;
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when there is no such account, and then leaves `found` null, so
    // both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
        return std::nullopt;
    // The name points into the local buffer and has to be copied before returning.
    return std::string(found->pw_name);
}

// live_spawn returns this text instead of asking for administrator rights. A capture path without
// a folder part gets a general wording.
std::string capture_dir_refused(const fs::path& capture) {
    const std::string folder =
        capture.has_parent_path() ? settings::path_text(capture.parent_path()) : "the capture folder";
    return fmt::format(
        "tcpdump is not allowed to create capture files in {}. The refusal is on the output folder, not on "
        "the "
        "interface, so administrator rights do not lift it — choose a different capture folder in Settings → "
        "General. On Debian and Ubuntu, AppArmor's tcpdump profile denies creating files anywhere beneath a "
        "hidden folder in your home directory, which includes ~/.local/share.",
        folder);
}

std::optional<std::string> supervisor_log_tail(const fs::path& capture) {
    // An unreadable log and one with only blanks both give no tail, and live_stop then leaves the
    // extra paragraph out of its message.
    auto text = core::read_bounded(pc::capture_sibling(capture, "supervisor.log"), live_log_cap);
    if (!text) return std::nullopt;
    const std::string lossy = core::utf8_lossy(*text);
    std::string_view trimmed = core::trim_unicode_space(lossy);
    if (trimmed.empty()) return std::nullopt;
    // Steps back one newline per pass, for up to twelve lines. With "a\nb\nc" it goes from 5 to 3,
    // then to 1, and finds no more newlines, so the whole text is kept.
    std::size_t start = trimmed.size();
    for (int lines = 0; lines < 12 && start > 0; ++lines) {
        const auto newline = trimmed.rfind('\n', start - 1);
        start = newline == std::string_view::npos ? 0 : newline;
        if (newline == std::string_view::npos) break;
    }
    std::string_view tail = trimmed.substr(start);
    // When the loop stops at its limit, `start` is on the newline in front of the first kept line,
    // and that character is dropped.
    if (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
    return pc::long_field(tail);
}

// Strips the separators from the readable time: a text like "2024-01-02 03:04:05.678" becomes
// "20240102030405678", which suits a file name.
std::string capture_stamp(std::int64_t us) {
    std::string stamp;
    for (char c : pc::ts_human(us))
        if (c != ' ' && c != '-' && c != ':' && c != '.') stamp += c;
    return stamp;
}

// Returns the first line that is neither blank nor one of tcpdump's progress lines. After
// "tcpdump: listening on eth0" and "0 packets captured", a following error line is the one chosen.
std::optional<std::string> first_error_line(std::string_view error_output) {
    const std::string text = core::utf8_lossy(error_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view line = core::trim_unicode_space(rest.substr(0, newline));
        // A last line without a newline leaves `rest` empty, which ends the loop after that line.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // tcpdump's own progress lines say nothing about why it ended.
        if (line.empty() || line.starts_with("tcpdump: listening on") ||
            line.find(" packets captured") != line.npos ||
            line.find(" packets received by filter") != line.npos ||
            line.find(" packets dropped by kernel") != line.npos ||
            line.find(" packet captured") != line.npos)
            continue;
        return pc::long_field(line);
    }
    return std::nullopt;
}

// Leaves the supervisor log in place, so that live_stop can still read its tail; the caller
// removes it.
fs::path stop_capture(const std::string& id, LiveCapture& capture) {
    CORVANE_LOG_INFO("app::pcap", "pcap: stopping capture", field("capture", id));
    capture.monitor.abort();
    std::error_code ec;
    // This is the request to stop: the supervisor is given the time of the wait below to end by
    // itself before it is killed.
    fs::remove(capture.sentinel, ec);
    // Not waited for when it can be neither waited for nor signalled.
    const bool ended = capture.child->wait_end_for(live_stop_wait) || capture.child->kill();
    // A supervisor that was killed left its tcpdump behind.
    LiveErrorOutput none;
    // Stands in when there is no error output. Being done already, it makes end_leftovers send
    // TERM without waiting or going on to KILL.
    none.done = true;
    // Comes before the reaping, since the group can be signalled only until then.
    end_leftovers(*capture.child, capture.errors ? *capture.errors : none);
    if (ended) capture.child->reap();
    fs::remove(capture.heartbeat, ec);
    // The last of its error output reaches the log before anyone reads it.
    if (capture.errors) capture.errors->wait_done(1s);
    CORVANE_LOG_INFO("app::pcap", "pcap: capture process exited", field("capture", id));
    return capture.path;
}

void stop_all(PcapState& state) {
    std::vector<std::pair<std::string, std::shared_ptr<LiveCapture>>> stopping;
    // A capture that a concurrent live_stop has already taken yields nothing here and is left to
    // that stop.
    for (auto& id : state.live_ids())
        if (auto capture = state.take_live(id)) stopping.emplace_back(id, std::move(capture));
    // Every sentinel goes first, so all captures end side by side within one wait.
    for (auto& [id, capture] : stopping) {
        CORVANE_LOG_INFO("app::pcap", "pcap: stopping capture", field("capture", id));
        capture->monitor.abort();
        std::error_code ec;
        fs::remove(capture->sentinel, ec);
    }
    // One deadline for all: three captures that do not react cost 13 s of waiting here, not 39 s.
    const auto deadline = std::chrono::steady_clock::now() + live_stop_wait;
    for (auto& [id, capture] : stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed the remaining time is negative and is raised to 0, so later
        // captures are only checked and, if still running, killed.
        const bool ended = capture->child->wait_end_for(std::max(left, 0ms)) || capture->child->kill();
        LiveErrorOutput none;
        none.done = true;
        end_leftovers(*capture->child, capture->errors ? *capture->errors : none);
        if (ended) capture->child->reap();
        std::error_code ec;
        fs::remove(capture->heartbeat, ec);
        // Nobody reads the log on this path, so it is removed without waiting for the last output.
        remove_supervisor_log(*capture);
        CORVANE_LOG_INFO("app::pcap", "pcap: capture process exited", field("capture", id));
    }
}

// Coroutines are registered as async and plain functions as sync. The descriptors after each
// handler have to follow the order of its parameters: app handle, registry, then the named
// argument.
void add_live_capture_commands(std::vector<Command>& c) {
    const auto s = state<PcapState>("state");
    c.push_back(command<Mode::async>("pcap_list_interfaces", &live_list_interfaces));
    c.push_back(command<Mode::async>("pcap_capture_start", &live_start, handle, s,
                                     arg<CaptureStartRequest>("request")));
    c.push_back(
        command<Mode::async>("pcap_capture_stop", &live_stop, handle, s, arg<std::string>("captureId")));
    c.push_back(command<Mode::sync>("pcap_captures_dir", &live_captures_dir));
    c.push_back(command<Mode::sync>("pcap_open_captures_dir", &live_open_captures_dir, handle));
}

}  // namespace corvane::app::pcap
