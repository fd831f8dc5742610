/*
 * Spawns the program on two pipes and matches what it prints to what callers wait for. The
 * caller's thread writes request lines, while a reader thread splits the output into lines and
 * files each under the mutex, as an event, as the reply to an id, or just as a line. One condition
 * variable wakes all waiters, which then test their own condition. finish() closes stdin, reaps
 * the process and joins the reader, in that order.
 */
#include "support/ipc_driver.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::e2e {

std::string IpcDriver::binary_path() {
    if (const char* p = std::getenv("CORVANE_IPC")) return p;
    return CORVANE_BINARY_DIR "/bin/corvane-ipc";
}

SpawnedDriver spawn_driver(const std::vector<std::pair<std::string, std::string>>& env,
                           const std::string& stderr_file) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original ends out of the child, which gets only the copies made by
    // adddup2 below. If the child inherited the write end of its own stdin, closing ours would
    // never give it end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        // An inherited variable that `env` also names is dropped, so the child does not see two
        // values for it. Comparing with the "=" included keeps HOME from matching HOME_DIR.
        bool overridden = false;
        for (auto& [k, _] : env)
            if (v.starts_with(k + "=")) overridden = true;
        if (!overridden) vars.push_back(v);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    // These pointers lead into the strings of `vars`, which must not change until the spawn is
    // done.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    std::string path = IpcDriver::binary_path();
    char* argv[] = {path.data(), nullptr};
    SpawnedDriver spawned;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    int rc = posix_spawn(&spawned.pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If out[1] stayed open here, the reader would never see
    // end of file after the child exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error(fmt::format("cannot start {}: {}", path, std::strerror(rc)));
    }
    spawned.in = in[1];
    spawned.out = out[0];
    return spawned;
}

IpcDriver::IpcDriver(std::vector<std::pair<std::string, std::string>> env, std::string stderr_file) {
    const SpawnedDriver spawned = spawn_driver(env, stderr_file);
    m_pid = spawned.pid;
    m_stdin = spawned.in;
    m_stdout = spawned.out;
    // Started last, because read_loop() uses m_stdout without a lock.
    m_reader = std::thread([this] { read_loop(); });
}

IpcDriver::~IpcDriver() {
    // A negative m_status means the process has not been reaped, so the pid is still our child's
    // and cannot have passed to another process.
    if (m_pid > 0 && m_status < 0) {
        kill(m_pid, SIGKILL);
        finish();
    }
    if (m_reader.joinable()) m_reader.join();
    // Closed only after the join, since the reader reads from it until end of file.
    if (m_stdout >= 0) close(m_stdout);
}

void IpcDriver::read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(m_stdout, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read can stop in the middle of a line or bring several. The unfinished tail stays in
        // `buffer` until a later chunk brings its newline.
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        while ((pos = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, pos);
            buffer.erase(0, pos + 1);
            // With exceptions off, text that is not JSON parses to a discarded value, fails both
            // tests below and is kept in m_lines alone.
            Json j = Json::parse(line, nullptr, false);
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            if (j.is_object() && j.contains("event"))
                m_events.push_back({j["event"].get<std::string>(), j.value("payload", Json())});
            else if (j.is_object() && j.contains("id")) {
                // The key is the id as JSON text, so the number 1 and the string "1", which keeps
                // its quotes, stay apart.
                m_replies[j["id"].dump()] = j;
                m_reply_lines[j["id"].dump()] = line;
            }
            m_cv.notify_all();
        }
    }
    std::lock_guard lock(m_mutex);
    // Waiters also test this flag, so they give up at once when the output ends and do not sit out
    // their timeout.
    m_eof = true;
    m_cv.notify_all();
}

void IpcDriver::send_line(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
        ssize_t n = write(m_stdin, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("corvane-ipc closed its input");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

Json IpcDriver::wait_reply(const Json& id, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    auto key = id.dump();
    // The second test decides the outcome: a reply that came just before the end of output still
    // counts. A timeout of zero makes this a plain poll.
    if (!m_cv.wait_for(lock, timeout, [&] { return m_replies.contains(key) || m_eof; }) ||
        !m_replies.contains(key))
        throw std::runtime_error(fmt::format("no reply for id {}", key));
    return m_replies[key];
}

std::expected<Json, std::string> IpcDriver::call(const std::string& cmd, const Json& args,
                                                 std::chrono::seconds timeout) {
    int id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
    }
    send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    Json reply = wait_reply(id, timeout);
    if (reply.contains("err")) return std::unexpected(reply["err"].get<std::string>());
    return reply["ok"];
}

std::string IpcDriver::call_line(const std::string& cmd, const Json& args, std::chrono::seconds timeout) {
    int id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
    }
    send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    wait_reply(id, timeout);
    // wait_reply() has let go of the mutex, so it is taken again. The line was stored under the
    // same lock as the reply, so it is there by now.
    std::lock_guard lock(m_mutex);
    return m_reply_lines[Json(id).dump()];
}

Event IpcDriver::wait_event(const std::string& name, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    const Event* found = nullptr;
    m_cv.wait_for(lock, timeout, [&] {
        // The scan does not stop at a match, so the latest event of that name wins. `found` points
        // into m_events and stays valid because the lock is held until the copy is made.
        for (auto& e : m_events)
            if (e.name == name) found = &e;
        return found != nullptr || m_eof;
    });
    if (!found) throw std::runtime_error(fmt::format("no event {}", name));
    return *found;
}

std::vector<Event> IpcDriver::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> IpcDriver::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

int IpcDriver::finish() {
    if (m_stdin >= 0) {
        // A program that reads its input to the end would otherwise wait for more while waitpid()
        // waits for it.
        close(m_stdin);
        m_stdin = -1;
    }
    if (m_status < 0 && m_pid > 0) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = status;
    }
    if (m_reader.joinable()) m_reader.join();
    // A process ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    // The status is stored, so a second call returns the same result.
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
}

}  // namespace corvane::e2e
