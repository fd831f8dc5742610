#include "auth/backends/op.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;

namespace {

// How long output is still read after `op` has exited.
constexpr std::chrono::milliseconds op_drain{250};

constexpr std::string_view op_hint =
    "1Password CLI not found. Install 1Password and the op CLI from https://1password.com/downloads and "
    "https://developer.1password.com/docs/cli/get-started/, or pick another backend.";

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

using core::errno_text;

}  // namespace

OpBackend::OpBackend()
    : OpBackend([]() -> std::optional<std::string> {
          const char* path = std::getenv("PATH");
          return path ? std::optional<std::string>(path) : std::nullopt;
      }()) {
}

// m_op_path must stay declared before m_availability, whose initializer reads it. Together they
// keep the rule that ready means a path is set, which resolve_value relies on when it dereferences
// m_op_path.
OpBackend::OpBackend(std::optional<std::string> path_var, std::chrono::milliseconds timeout)
    : m_op_path(find_op(path_var)),
      m_availability(m_op_path ? BackendAvailability::ready()
                               : BackendAvailability::needs_install(std::string(op_hint))),
      m_timeout(timeout) {
}

std::optional<fs::path> OpBackend::find_op(std::optional<std::string_view> path_var) {
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    // For "/usr/bin::bin:/opt/x" this tries /usr/bin/op, skips the empty entry and the relative
    // "bin", then tries /opt/x/op. Without a colon, substr takes the whole rest, and that last
    // entry ends the search.
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            const fs::path candidate = fs::path(dir) / "op";
            std::error_code ec;
            // With the error_code overload, a folder that is missing or cannot be searched counts
            // as no match instead of throwing, so the search goes on.
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool OpBackend::supports(const SecretRef& ref) const noexcept {
    return std::holds_alternative<core::inventory::secret::Op>(ref.value());
}

// One poll loop serves both pipes and the exit descriptor, so `op` cannot get stuck on one full
// pipe while the other is being read. A non-zero exit code still gives an OpRun; the error text is
// for a failed launch, poll or wait and for the timeout.
std::expected<OpRun, std::string> run_op(const fs::path& program, std::string_view reference,
                                         std::chrono::milliseconds timeout) {
    auto spawn_failure = [](int e) {
        return std::unexpected(fmt::format("failed to spawn `op`: {}", errno_text(e)));
    };
    // "--" ends the options, so no reference can be read as one.
    auto child = core::spawn(program.string(), {"read", "--", std::string(reference)},
                             {core::ChildOutput::pipe, core::ChildOutput::pipe});
    if (!child) return spawn_failure(child.error());

    OpRun run;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // The process descriptor is readable once the program has ended. Without it
    // (a kernel before 5.3) the loop looks for the end every few milliseconds.
    const int exit_fd = child->exit_fd();
    std::array<char, 4096> buf;
    std::array<pollfd, 3> fds{pollfd{child->out_fd(), POLLIN, 0}, pollfd{child->err_fd(), POLLIN, 0},
                              pollfd{exit_fd, POLLIN, 0}};
    bool timed_out = false;
    // The wait collects the killed process, which would otherwise stay behind as a zombie.
    auto kill_and_reap = [&] {
        child->signal(SIGKILL);
        (void)child->wait();
    };
    // The run is over when the program exits, not when its output closes: a
    // child it left in the background may hold the pipes open for much longer.
    // What the program wrote before it exited is already in the pipes; the
    // drain only gives it a moment to be read.
    std::optional<Clock::time_point> drain_until;
    while (true) {
        const auto now = Clock::now();
        // Before the exit only the deadline ends the loop, even if both pipes are closed;
        // afterwards the end of the drain or two closed pipes do. With a 60 s timeout and an exit
        // seen at 59.9 s, reading may go on until 60.15 s and is still no timeout, because
        // drain_until is set.
        if (drain_until ? (now >= *drain_until || (fds[0].fd < 0 && fds[1].fd < 0)) : now >= deadline) {
            timed_out = !drain_until;
            break;
        }
        // Rounded up: a remainder of 0.4 ms cut down to 0 would make poll return at once and the
        // loop spin until the time is reached.
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>((drain_until ? *drain_until : deadline) - now);
        if (exit_fd < 0 && !drain_until) wait = std::min(wait, std::chrono::milliseconds(5));
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            // Saved first, as the calls below may change errno.
            const int e = errno;
            core::detail::wipe(buf.data(), buf.size());
            kill_and_reap();
            return spawn_failure(e);
        }
        // After an interrupted poll `ready` is -1 and revents says nothing new, so no pipe is
        // read. A hang-up also leads to a read, which returns the remaining bytes before the 0
        // that marks the end.
        for (std::size_t i = 0; ready > 0 && i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                if (i == 0)
                    run.out.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                else
                    run.err.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
            }
        }
        if (!drain_until && (exit_fd < 0 || (ready > 0 && fds[2].revents != 0)) && child->has_ended()) {
            drain_until = Clock::now() + op_drain;
            fds[2].fd = -1;
        }
    }
    // The buffer held pieces of the secret, so it is wiped before the timeout and success paths
    // part.
    core::detail::wipe(buf.data(), buf.size());
    if (timed_out) {
        kill_and_reap();
        return std::unexpected(
            fmt::format("op did not finish within {} s and was stopped",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    // Reached only once has_ended was true, so this collects the exit status and does not wait on
    // a running program.
    auto status = child->wait();
    if (!status) return spawn_failure(status.error());
    run.exited = status->exited;
    run.exit_code = status->code;
    run.signal = status->signal;
    return run;
}

// Phrases are matched in lower case, while the fallback shows the original text. The first match
// wins, so sign-in trouble is reported ahead of vault or item trouble.
BackendError op_failure(const OpRun& run, std::string_view reference) {
    const std::string err = core::utf8_lossy(run.err);
    const std::string lower = ascii_lower(err);
    if (contains(lower, "not currently signed in") || contains(lower, "no biometric") ||
        contains(lower, "authentication required") || contains(lower, "session has expired"))
        return BackendError::op_cli("op CLI not signed in. Run `op signin` and try again.");
    if (contains(lower, "no vault matched") || contains(lower, "isn't a vault"))
        return BackendError::op_cli(fmt::format("Vault in {} not found or not accessible.", reference));
    if (contains(lower, "more than one item matches"))
        return BackendError::resolve_failed(fmt::format(
            "Multiple 1Password items match the name in {}. Disambiguate by renaming one in 1Password, or "
            "replace "
            "the item-name segment with the item's UUID: list with `op item list --vault <vault>` and use "
            "`op://<vault>/<UUID>/password`.",
            reference));
    const std::string status =
        run.exited ? fmt::format("{}", run.exit_code) : fmt::format("signal {}", run.signal);
    return BackendError::resolve_failed(fmt::format("op exited with code {}: {}", status, err));
}

asio::awaitable<Result<SecretString>> OpBackend::resolve_value(SecretRef ref) {
    const auto* op = std::get_if<core::inventory::secret::Op>(&ref.value());
    if (!op) co_return std::unexpected(BackendError::unsupported("op", "resolve_value (wrong kind)"));
    if (!m_availability.is_ready())
        co_return std::unexpected(BackendError::unavailable("op", m_availability.hint));
    // A secret reference names a vault item; anything else is refused before it
    // reaches the tool's command line.
    if (!op->reference.starts_with("op://"))
        co_return std::unexpected(BackendError::resolve_failed(
            fmt::format("1Password reference {} must start with op://", core::quote_text(op->reference))));
    // The job captures its own values, so it needs neither this backend nor the coroutine's `ref`
    // while it runs.
    auto work = [program = *m_op_path, reference = op->reference,
                 timeout = m_timeout]() -> Result<SecretString> {
        auto run = run_op(program, reference, timeout);
        if (!run) return std::unexpected(BackendError::resolve_failed(std::move(run.error())));
        if (!run->exited || run->exit_code != 0) return std::unexpected(op_failure(*run, reference));
        // Line ends after the value are not taken as part of the secret: "pw\r\n" becomes "pw".
        // Narrowing a view of run->out makes no further copy of it.
        std::string_view out = run->out.view();
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
        if (core::utf8_valid_up_to(out) != out.size())
            return std::unexpected(BackendError::resolve_failed("op returned non-UTF-8 bytes"));
        return SecretString(out);
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

asio::awaitable<Result<void>> OpBackend::enroll(SecretRef, SecretString value) {
    value.clear();
    co_return std::unexpected(BackendError::unsupported("op", "enroll"));
}

}  // namespace corvane::auth
