/*
 * Starts the real programs that the tests talk to, such as sshd, ssh-agent and a keyring daemon,
 * and runs short tools like ssh-keygen to their end. Everything goes through spawn(): run()
 * captures a tool's output and exit code, while a Child holds a long-lived process until it is
 * stopped. A server counts as started once its socket path, port or bus name shows up, since its
 * own output goes to /dev/null. The constructors throw when that takes too long. Children inherit
 * this process's environment, which the keyring session changes for all later ones by setting the
 * bus address.
 */
#include "tests/peers/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::test_peers {

namespace {

// This process's environment with `env` laid over it.
std::vector<std::string> environment_with(const Env& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The first '=' ends the name, so "A=b=c" gives A the value "b=c". An entry without one is
        // dropped.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Laid on last, so the caller's value wins over an inherited one; the map leaves one entry for
    // each name.
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// Builds the null-terminated array that exec expects. The pointers lead into `strings`, which must
// outlive the result and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Looks the program up on PATH and returns without waiting for it. The caller owns the pid and has
// to reap it, through wait_status() here.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, posix_spawn_file_actions_t* actions) {
    std::vector<std::string> args = argv, vars = environment_with(env);
    auto argp = pointers(args), envp = pointers(vars);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), actions, nullptr, argp.data(), envp.data());
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Blocks until the process ends and reaps it, starting over when a signal interrupts the wait.
// Gives the exit code, or -1 for a process that a signal killed.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Runs a program to its end with `input` on its stdin. A nonzero exit is no exception: callers
// look at the status themselves.
Output run(const std::vector<std::string>& argv, const Env& env, const std::string& input) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // 0, 1 and 2 stay open. Had the child kept a write end of its own stdin, it would never see
    // end of file there.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const pid_t pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Output result;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<char, 4096> buf;
    // Both streams are drained together, so a child that fills one pipe while the other is silent
    // does not block. The loop ends when each has reached end of file, which needs every holder of
    // the write ends to have closed them.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so -1 marks this stream as finished while the
                // other goes on.
                fds[i].fd = -1;
            }
        }
    }
    // Reaped after the output is drained: a child still blocked on a full pipe would never exit.
    result.status = wait_status(pid);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const Env& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    m_pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
}

// Stops the process held so far before taking over the other's. The source is left with -1, which
// stop() ignores, so one process is not stopped through two objects.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
}

// Asks with SIGTERM and blocks until the process is gone, so its port or files are free on return.
// A second call does nothing, as the pid is then -1.
void Child::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    wait_status(m_pid);
    m_pid = -1;
}

// Looks every 10 ms for up to 20 seconds. An error from exists() goes into `ec` and counts as not
// there yet instead of throwing.
bool wait_for_path(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (!fs::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The order matters: the bus must listen and its address must be in this process's environment
// before the keyring starts, since the keyring inherits it from there. HOME and the runtime
// directory are changed for the keyring alone.
SecretServiceSession::SecretServiceSession() {
    const fs::path home = m_dir / "home", runtime = m_dir / "run", bus = m_dir / "bus";
    fs::create_directories(home / ".cache");
    fs::create_directories(home / ".local/share/keyrings");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    m_address = "unix:path=" + bus.string();
    m_bus = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + m_address});
    if (!wait_for_path(bus)) throw std::runtime_error("the test D-Bus session did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    const Env env{{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
    // exec keeps the daemon at the pid we kill.
    m_keyring = Child(
        {"/bin/sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        env);
    // A running daemon may not have claimed its name yet, so the bus itself is asked until it
    // reports an owner. dbus-send finds this bus through the address set above.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        auto owner = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"});
        if (owner.out.find("boolean true") != std::string::npos) break;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

pid_t SecretServiceSession::keyring_pid() const {
    // The shell's pipeline runs the daemon in a child of its own.
    for (pid_t pid : descendants(m_keyring.pid())) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        // The kernel cuts comm to 15 characters, which is just the length of "gnome-keyring-d";
        // the full daemon name would never match.
        if (std::getline(comm, name) && name.starts_with("gnome-keyring-d")) return pid;
    }
    return -1;
}

SecretServiceSession::~SecretServiceSession() {
    m_keyring.stop();
    m_bus.stop();
}

// One session for the whole test process, started at the first call and ended at exit. If the
// constructor throws, the next call tries again.
SecretServiceSession& secret_service() {
    static SecretServiceSession session;
    return session;
}

SshAgent::SshAgent(fs::path socket) : m_socket(std::move(socket)) {
    // -D keeps the agent in the foreground; otherwise it would fork away and the pid held here
    // would not be the agent's.
    m_child = Child({"ssh-agent", "-D", "-a", m_socket.string()});
    if (!wait_for_path(m_socket)) throw std::runtime_error("ssh-agent did not start");
}

void SshAgent::add(const fs::path& key) const {
    auto r = run({"ssh-add", key.string()}, {{"SSH_AUTH_SOCK", m_socket.string()}});
    if (r.status != 0) throw std::runtime_error("ssh-add failed: " + r.err);
}

// The exit status is not looked at, because ssh-add also exits nonzero when the agent merely holds
// no keys.
std::string SshAgent::list(const std::string& hash) const {
    return run({"ssh-add", "-l", "-E", hash}, {{"SSH_AUTH_SOCK", m_socket.string()}}).out;
}

std::vector<std::string> openssh_client_argv(const fs::path& key, const fs::path& known_hosts,
                                             std::uint16_t port, const std::vector<std::string>& options,
                                             const std::vector<std::string>& command) {
    // BatchMode makes ssh fail rather than prompt, and /dev/null as configuration keeps the
    // machine's own ssh settings out.
    std::vector<std::string> argv{"ssh",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=" + known_hosts.string(),
                                  "-F",
                                  "/dev/null",
                                  "-i",
                                  key.string()};
    // Options must come before the destination, as ssh takes what follows it as the remote
    // command. ssh keeps the first value it gets for a setting, so an option here cannot undo
    // BatchMode=yes above.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-p", std::to_string(port), "root@127.0.0.1"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// ssh-keygen also writes the public half to `path` plus ".pub", where Sshd::authorize() looks for
// it. An empty passphrase leaves the key unencrypted.
fs::path make_key(const fs::path& path, const std::string& type, const std::string& passphrase) {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t",   type, "-N",
                                  passphrase,   "-C", "test", "-f", path.string()};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    auto r = run(argv);
    if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
    return path;
}

// Takes two puttygen runs: the first generates the private key, the second opens it with the same
// passphrase file and writes the OpenSSH public key beside it as ".pub". Zero `bits` leaves the
// size to puttygen.
fs::path make_ppk(const fs::path& path, const std::string& type, int version, const std::string& passphrase,
                  int bits) {
    // puttygen takes a new passphrase only from a file; an empty file means none.
    const fs::path pass_file = path.string() + ".pass";
    {
        std::ofstream out(pass_file);
        out << passphrase << "\n";
    }
    std::vector<std::string> argv{
        "puttygen", "-q", "-t", type, "-C", "test", "--new-passphrase", pass_file.string(), "--ppk-param",
        // A fixed pass count: puttygen would time it to the machine,
        // and tests read the file's Argon2 lines.
        "version=" + std::to_string(version) + (version >= 3 ? ",passes=8" : ""), "-o", path.string()};
    if (bits) argv.insert(argv.end(), {"-b", std::to_string(bits)});
    auto r = run(argv);
    if (r.status != 0) throw std::runtime_error("puttygen failed: " + r.err);
    r = run({"puttygen", path.string(), "--old-passphrase", pass_file.string(), "-O", "public-openssh", "-o",
             path.string() + ".pub"});
    // Removed before the status is checked, so a failed second run does not leave the passphrase
    // behind.
    fs::remove(pass_file);
    if (r.status != 0) throw std::runtime_error("puttygen failed: " + r.err);
    return path;
}

std::string key_fingerprint(const fs::path& key, const std::string& hash) {
    auto r = run({"ssh-keygen", "-l", "-E", hash, "-f", key.string()});
    // "<bits> <fingerprint> <comment> (<type>)"
    const auto start = r.out.find(' ') + 1;
    // For "256 SHA256:abc test (ED25519)" the first space is at 3, so start is 4; the next space
    // is at 14, and the 10 characters between are "SHA256:abc".
    return r.out.substr(start, r.out.find(' ', start) - start);
}

// The arguments come back as the kernel keeps them, separated by NUL bytes rather than spaces. A
// process that is already gone gives an empty string.
std::string process_cmdline(pid_t pid) {
    // Through the stream's own read rather than a buffer iterator: a read failing
    // with ESRCH ends as a short result, not as an exception.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
}

// Reads all of /proc once into a map from parent to children, then walks down from `pid`, which is
// not in the result itself. Processes started after the scan are missed.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        // For "812 (a) b) S 640 ..." this reads state S and parent 640. Zombies are skipped: they
        // have ended and only wait to be reaped.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
        children[parent].push_back(static_cast<pid_t>(std::stoi(name)));
    }
    // With 11 and 12 under 10, and 13 under 12, the walk from 10 gives 11, 12, 13. Parents come
    // before their own children, but siblings' subtrees follow in no fixed order.
    std::vector<pid_t> out, todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Binds to port 0 on loopback, which lets the kernel choose, and reads the number back. The socket
// is closed again so that the server to be started can bind that port.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tries 400 times with 50 ms between, about 20 seconds when refusals come at once. The server sees
// the successful probe as a connection that closes without sending anything.
bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 400; ++i) {
        // A fresh socket for each try, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Sshd::Sshd() : Sshd(Options{}) {
}

// Lays out the host key, an empty authorized_keys and the shadow copy in dir(), then starts the
// server. Those files must be complete before start(), whose configuration and mount refer to
// them.
Sshd::Sshd(Options options) : m_options(std::move(options)), m_password(m_options.password) {
    std::error_code ec;
    // sshd's privilege separation directory. An error is dropped here; should sshd fail to start
    // for it, start() throws.
    fs::create_directories("/run/sshd", ec);
    const auto key = dir() / "host_key";
    const std::vector<std::string> bits = m_options.host_key_type == "rsa"
                                              ? std::vector<std::string>{"-b", "2048"}
                                              : std::vector<std::string>{};
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", m_options.host_key_type,
                                  "-N",         "",   "-f", key.string()};
    argv.insert(argv.end(), bits.begin(), bits.end());
    if (run(argv).status != 0) throw std::runtime_error("ssh-keygen for the host key failed");
    // Opening and flushing just creates the file, so no key is accepted until authorize() appends
    // one.
    std::ofstream(dir() / "authorized_keys").flush();
    // A copy of /etc/shadow in which root has the test password.
    const auto hashed =
        run({"/usr/bin/python3", "-W", "ignore", "-c",
             "import crypt, sys; print(crypt.crypt(sys.stdin.read(), crypt.mksalt(crypt.METHOD_SHA512)))"},
            {}, m_password);
    // print() ends the hash with a newline, which would break the root line in two.
    std::string hash = hashed.out;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::ifstream in("/etc/shadow");
    std::ofstream shadow(dir() / "shadow");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("root:", 0) == 0) {
            // The search starts just after "root:", so it finds the end of the old hash even if
            // that is empty. "root:*:19000:0" has it at 6, and ":19000:0" is kept behind the new
            // hash.
            const auto colon = line.find(':', 5);
            line = "root:" + hash + line.substr(colon);
        }
        shadow << line << '\n';
    }
    // Closed before start(), as the stream is still in scope there and sshd could otherwise read a
    // file with lines left in the buffer.
    shadow.close();
    start();
}

void Sshd::start() {
    // Chosen only once, so a restart by rekey() comes back on the same port.
    if (m_port == 0) m_port = free_port();
    std::ofstream cfg(dir() / "sshd_config");
    cfg << "Port " << m_port << "\nListenAddress 127.0.0.1\nHostKey " << (dir() / "host_key").string()
        << "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile "
        << (dir() / "authorized_keys").string()
        << "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
           "LogLevel ERROR\nMaxStartups 100\nMaxAuthTries 20\n";
    // Before the test's own lines, which may open a Match block.
    const bool own_command = std::ranges::any_of(
        m_options.config, [](const std::string& line) { return line.starts_with("ForceCommand"); });
    // Outside Match blocks sshd keeps the first value it reads for a keyword, so this default
    // would beat a ForceCommand the test gives in the global section.
    if (!own_command) cfg << "ForceCommand " << CORVANE_PEERS_DIR << "/clean_shell.sh\n";
    for (const auto& line : m_options.config) cfg << line << '\n';
    cfg.close();
    // The mount is made in a private mount namespace, so only this sshd and its children see the
    // test's shadow file. Mounting needs root. unshare and the shell both exec the next program,
    // which leaves sshd at the pid that Child signals.
    const std::string script = "mount --bind " + (dir() / "shadow").string() +
                               " /etc/shadow && exec /usr/sbin/sshd -f " + (dir() / "sshd_config").string() +
                               " -D -e";
    m_child = Child({"unshare", "-m", "sh", "-c", script});
    if (!wait_for_port(m_port)) throw std::runtime_error("sshd did not start");
}

// Needs the ".pub" file beside the key, as make_key() and make_ppk() leave it. Keys add up, and a
// running sshd picks up the new one because it reads the file at each login.
void Sshd::authorize(const fs::path& private_key) const {
    std::ifstream pub(private_key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    std::ofstream out(dir() / "authorized_keys", std::ios::app);
    out << line << '\n';
}

std::string Sshd::host_fingerprint() const {
    return key_fingerprint(dir() / "host_key");
}

// Gives the server a new host key at the same address, as a client would see after a reinstall.
// Passwords and authorized keys stay.
void Sshd::rekey() {
    m_child.stop();
    // ssh-keygen asks before it overwrites an existing key, so the old pair has to go first.
    fs::remove(dir() / "host_key");
    fs::remove(dir() / "host_key.pub");
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", m_options.host_key_type,
                                  "-N",         "",   "-f", (dir() / "host_key").string()};
    if (run(argv).status != 0) throw std::runtime_error("ssh-keygen for the host key failed");
    start();
}

// Passes the port first and the scenario words after it, unchanged, to the Python server.
ScriptedSshd::ScriptedSshd(const std::vector<std::string>& scenario) {
    m_port = free_port();
    std::vector<std::string> argv{"/usr/bin/python3", std::string(CORVANE_PEERS_DIR) + "/scripted_sshd.py",
                                  std::to_string(m_port)};
    argv.insert(argv.end(), scenario.begin(), scenario.end());
    m_child = Child(argv);
    if (!wait_for_port(m_port)) throw std::runtime_error("the scripted SSH server did not start");
}

}  // namespace corvane::test_peers
