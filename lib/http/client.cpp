/*
 * Sends HTTP requests through libcurl's multi interface, driven by Asio, and streams the response
 * body to a coroutine. Client::send picks a Multi pool by the verifier's terms, prepares a
 * Transfer with its easy handle and posts it to the pool's strand, where socket and timer events
 * run libcurl. The callbacks fill the transfer's headers and buffer under its mutex and wake the
 * reader through a counter. The reader takes the buffer and, if the transfer was paused, posts a
 * resume. A Response owns its transfer and aborts it when dropped before the end.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "rt/watch.hpp"

namespace corvane::http {

namespace detail {

namespace {

// A reader that falls this far behind pauses the transfer.
constexpr std::size_t pause_above = 1024 * 1024;
// Bounds one socket's turn, so that other sockets on the strand get theirs.
constexpr int max_reads_per_wakeup = 64;

// libcurl's global init sets up OpenSSL (its configuration, tables: megabytes of
// the process) and libssh2, which transfers need and reading a URL does not. It
// also stores the allocator pointers the URL API calls through, so a URL is never
// read while it runs.
std::mutex& init_mutex() {
    static std::mutex m;
    return m;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(init_mutex());
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// One request. Fields below `m_mutex` are shared between the multi's strand
// (producer) and the reader; the rest belong to the strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<Multi> multi, Request request, std::string terms)
        : m_multi(std::move(multi)), m_request(std::move(request)), m_terms(std::move(terms)) {
        auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
        m_signal_tx.emplace(std::move(tx));
        m_signal_rx.emplace(std::move(rx));
        // An empty text means that libcurl has written no detail; complete() then falls back to
        // curl_easy_strerror.
        m_error_buffer[0] = '\0';
    }
    ~Transfer() {
        // The easy handle goes first: it holds plain pointers to the body and the header list,
        // which are overwritten or freed below.
        if (m_easy) curl_easy_cleanup(m_easy);
        if (m_request.secret_body) OPENSSL_cleanse(m_request.body.data(), m_request.body.size());
        if (m_request.secret_headers)
            for (auto& [name, value] : m_request.headers) OPENSSL_cleanse(value.data(), value.size());
        if (m_header_list) {
            for (curl_slist* n = m_header_list; n; n = n->next)
                OPENSSL_cleanse(n->data, std::strlen(n->data));
            curl_slist_free_all(m_header_list);
        }
    }

    std::expected<void, HttpError> prepare(const ClientConfig& config);
    std::expected<void, HttpError> prepare_tls(const TlsSettings& tls);

    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* self);
    static int on_verify(X509_STORE_CTX* store, void* self);

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        return static_cast<Transfer*>(self)->header({data, size * n});
    }
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
        return static_cast<Transfer*>(self)->write({data, size * n});
    }

    std::size_t header(std::string_view line);
    std::size_t write(std::string_view bytes);
    void complete(CURLcode result);

    // Raising the counter makes each call a change. The value itself carries nothing, so a woken
    // reader must look at the state under m_mutex.
    void signal() {
        m_signal_tx->send_modify([](std::uint64_t& v) { ++v; });
    }
    asio::awaitable<void> wait() { (void)co_await m_signal_rx->changed(); }

    CURL* easy() const { return m_easy; }
    Multi& multi() { return *m_multi; }
    std::shared_ptr<Multi> multi_ptr() { return m_multi; }

    std::mutex m_mutex;
    bool m_head_done = false;
    long m_status = 0;
    Headers m_headers;
    std::string m_buffer;
    std::uint64_t m_received = 0;
    // The reader takes the buffer at this size (or at the end) and no sooner;
    // the transfer pauses when it holds more than that.
    std::size_t m_take_at = 1;
    std::size_t m_pause_above = pause_above;
    bool m_paused = false;
    bool m_done = false;
    std::optional<HttpError> m_error;

    // Strand-only.
    bool m_active = false;
    // The reader is woken once per batch that libcurl delivered, not once per
    // piece: on another thread, each wake-up costs more than the piece.
    bool m_signal_due = false;

    // Called on the strand after libcurl has run. The flag is cleared in the same step, so ten
    // pieces delivered in one turn cost one wake-up.
    void signal_if_due() {
        if (std::exchange(m_signal_due, false)) signal();
    }

private:
    std::shared_ptr<Multi> m_multi;
    Request m_request;
    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    char m_error_buffer[CURL_ERROR_SIZE];
    bool m_connected = false;
    std::shared_ptr<ServerCertVerifier> m_verifier;
    // The verifier's terms for this request, which also chose its pool.
    std::string m_terms;
    std::string m_host;
    std::uint16_t m_port = 0;
    std::optional<rt::Watch<std::uint64_t>::Sender> m_signal_tx;
    std::optional<rt::Watch<std::uint64_t>::Receiver> m_signal_rx;
};

// One libcurl multi handle with its own connection pool. The handle is not thread-safe, so
// transfers are added, resumed and removed by posts to m_strand, where the socket and timer
// handlers run too. While a transfer is active, the map holds it and it holds this object;
// remove() breaks that cycle, without which neither would be freed.
class Multi : public std::enable_shared_from_this<Multi> {
public:
    explicit Multi(asio::any_io_executor ex) : m_strand(asio::make_strand(ex)), m_timer(m_strand) {
        global_init();
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    }
    ~Multi() {
        // The easy handles leave the multi before curl_multi_cleanup, and the descriptors are
        // released rather than closed, because closing the pooled connections is the cleanup's
        // work.
        for (auto& [easy, t] : m_transfers) curl_multi_remove_handle(m_multi, easy);
        for (auto& [fd, w] : m_watches) {
            w->removed = true;
            std::error_code ec;
            w->descriptor.release();
        }
        curl_multi_cleanup(m_multi);
    }

    asio::any_io_executor loop() const { return m_strand.get_inner_executor(); }

    void start(std::shared_ptr<Transfer> t) {
        asio::post(m_strand, [self = shared_from_this(), t = std::move(t)] {
            // Adding the handle makes libcurl ask for a timeout, but on_timer merely schedules it,
            // so the map entry below exists before the transfer does any work.
            CURLMcode rc = curl_multi_add_handle(self->m_multi, t->easy());
            if (rc != CURLM_OK) {
                std::lock_guard lock(t->m_mutex);
                // A refused handle does not get to collect(), so its outcome is stored here.
                // m_head_done stays false, and send() returns the error by its first check.
                t->m_done = true;
                t->m_error = HttpError(HttpErrorKind::transport, curl_multi_strerror(rc));
                t->signal();
                return;
            }
            t->m_active = true;
            self->m_transfers.emplace(t->easy(), t);
        });
    }

    // The transfer may have ended by the time the post runs; remove() then finds m_active false
    // and does nothing. The captured pointer keeps the transfer alive until that point.
    void abort(std::shared_ptr<Transfer> t) {
        asio::post(m_strand, [self = shared_from_this(), t = std::move(t)] { self->remove(*t); });
    }

    void resume(std::shared_ptr<Transfer> t) {
        asio::post(m_strand, [self = shared_from_this(), t = std::move(t)] {
            if (!t->m_active) return;
            // Unpausing can call the write callback before it returns, with the piece that was
            // refused earlier, so settle() has to follow to wake the reader.
            curl_easy_pause(t->easy(), CURLPAUSE_CONT);
            self->settle();
        });
    }

private:
    // The wait state of one libcurl socket. Pending handlers share its ownership, so it can
    // outlive its map entry; `removed` then tells them that the socket number is no longer theirs,
    // even if a new connection has been given the same one.
    struct Watch {
        explicit Watch(asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
            : descriptor(strand, fd), socket(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t socket;
        int what = 0;
        bool removed = false;
        bool read_pending = false;
        bool write_pending = false;
    };

    void remove(Transfer& t) {
        if (!t.m_active) return;
        t.m_active = false;
        curl_multi_remove_handle(m_multi, t.easy());
        m_transfers.erase(t.easy());
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
        auto* self = static_cast<Multi*>(userp);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self->m_watches.find(s); it != self->m_watches.end()) {
                it->second->removed = true;
                // The socket belongs to libcurl, which closes it.
                it->second->descriptor.release();
                self->m_watches.erase(it);
            }
            return 0;
        }
        auto& w = self->m_watches[s];
        if (!w) w = std::make_shared<Watch>(self->m_strand, s);
        w->what = what;
        self->arm(w);
        return 0;
    }

    // libcurl calls this from inside its own functions, so it only schedules work: calling
    // curl_multi_socket_action from here would re-enter libcurl.
    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Multi*>(userp);
        self->m_timer.cancel();
        // A later call replaces the timeout, as the timer's cancel does for it.
        const auto generation = ++self->m_timer_generation;
        if (timeout_ms < 0) return 0;
        // "At once" (each new transfer asks for it) is a post on the strand, not
        // a trip through the reactor's timer.
        if (timeout_ms == 0) {
            // A post cannot be cancelled, so it carries its generation. If it was made at 7 and
            // libcurl sets another timeout before it runs, the counter stands at 8 and the post
            // does nothing.
            asio::post(self->m_strand, [weak = self->weak_from_this(), generation] {
                if (auto me = weak.lock(); me && me->m_timer_generation == generation) me->on_timeout();
            });
            return 0;
        }
        self->m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->m_timer.async_wait([weak = self->weak_from_this()](std::error_code ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->on_timeout();
        });
        return 0;
    }

    void on_timeout() {
        int running = 0;
        curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        settle();
    }

    // Asio waits are one-shot, so this is called again after an event. The pending flags keep it
    // to one outstanding wait per direction, also when on_socket changes the interest while a wait
    // is under way.
    void arm(const std::shared_ptr<Watch>& w) {
        if (w->removed) return;
        if ((w->what & CURL_POLL_IN) && !w->read_pending) {
            w->read_pending = true;
            // The handler owns the watch but holds the pool weakly: the wait on an idle connection
            // neither keeps the pool alive nor raises the use count that multi_for() looks at.
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [weak = weak_from_this(), w](std::error_code ec) {
                                         w->read_pending = false;
                                         if (auto me = weak.lock()) me->ready(w, ec, CURL_CSELECT_IN);
                                     });
        }
        if ((w->what & CURL_POLL_OUT) && !w->write_pending) {
            w->write_pending = true;
            w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                     [weak = weak_from_this(), w](std::error_code ec) {
                                         w->write_pending = false;
                                         if (auto me = weak.lock()) me->ready(w, ec, CURL_CSELECT_OUT);
                                     });
        }
    }

    void ready(const std::shared_ptr<Watch>& w, std::error_code ec, int mask) {
        if (w->removed || ec == asio::error::operation_aborted) return;
        if (ec) mask = CURL_CSELECT_ERR;
        int running = 0;
        // libcurl takes one TLS record per call; while the socket holds more,
        // it is called again here rather than after another trip through the
        // reactor. A paused transfer takes nothing, which ends the loop.
        int queued = -1;
        for (int round = 0; round < max_reads_per_wakeup; ++round) {
            curl_multi_socket_action(m_multi, w->socket, mask, &running);
            // Write readiness and errors are passed on once. libcurl may also have dropped the
            // socket during the call, after which its number must not be used.
            if (w->removed || mask != CURL_CSELECT_IN) break;
            int left = 0;
            // If 40000 bytes wait and then 24000, the count has changed and another round follows.
            // A second 24000 is taken to mean that libcurl read nothing, and the loop ends.
            if (::ioctl(w->socket, FIONREAD, &left) != 0 || left <= 0 || left == queued) break;
            queued = left;
        }
        settle();
        arm(w);
    }

    // After libcurl ran: wakes the readers that got something, then hands
    // over the finished transfers.
    void settle() {
        for (auto& [easy, t] : m_transfers) t->signal_if_due();
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = m_transfers.find(msg->easy_handle);
            if (it == m_transfers.end()) continue;
            auto t = it->second;
            // Copied before remove(), because removing the handle invalidates msg. t is a copy of
            // the map's pointer for a like reason: remove() erases the entry.
            CURLcode result = msg->data.result;
            remove(*t);
            t->complete(result);
        }
    }

    asio::strand<asio::any_io_executor> m_strand;
    asio::steady_timer m_timer;
    std::uint64_t m_timer_generation = 0;
    CURLM* m_multi = nullptr;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_transfers;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;
};

// Sets up the easy handle on the caller's thread, before start() hands it to the strand. The
// request has to stay in this object: libcurl copies the URL but keeps pointers to the body and
// the header list.
std::expected<void, HttpError> Transfer::prepare(const ClientConfig& config) {
    m_easy = curl_easy_init();
    if (!m_easy) return std::unexpected(HttpError(HttpErrorKind::transport, "cannot create a transfer"));
    auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(m_easy, opt, value); };
    set(CURLOPT_PRIVATE, this);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, m_error_buffer);
    if (set(CURLOPT_URL, m_request.url.c_str()) != CURLE_OK)
        return std::unexpected(HttpError(HttpErrorKind::invalid_request, "malformed URL"));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    if (config.proxy == ProxyUse::none) set(CURLOPT_PROXY, "");
    if (config.connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout->count()));
    if (auto limit = m_request.total_timeout ? m_request.total_timeout : config.total_timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (!config.user_agent.empty()) set(CURLOPT_USERAGENT, config.user_agent.c_str());
    if (auto tls = prepare_tls(config.tls); !tls) return tls;
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, this);

    // The body goes out as the request gives it: a GET or HEAD only when it
    // has one, every other method always, so that an empty one is announced
    // with "Content-Length: 0" rather than left for the server to guess.
    const bool bodiless = m_request.method == "GET" || m_request.method == "HEAD";
    if (m_request.method == "HEAD" && !m_request.body.empty())
        return std::unexpected(
            HttpError(HttpErrorKind::invalid_request, "a HEAD request cannot carry a body"));
    if (m_request.method == "GET" && m_request.body.empty()) {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        // CUSTOMREQUEST merely swaps the method word of the request that POSTFIELDS sets up below:
        // a PUT with 5 bytes goes out as PUT with "Content-Length: 5". A GET with a body takes
        // this path too.
        if (m_request.method == "POST") {
            set(CURLOPT_POST, 1L);
        } else {
            set(CURLOPT_CUSTOMREQUEST, m_request.method.c_str());
        }
        // With the method word alone, libcurl would wait for the body that a HEAD reply may
        // announce but does not carry.
        if (m_request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
        if (!bodiless || !m_request.body.empty()) {
            set(CURLOPT_POSTFIELDS, m_request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
        }
    }

    bool has_accept = false;
    bool has_content_type = false;
    for (const auto& [name, value] : m_request.headers) {
        // A line break in either part would start another header line, and a colon in the name
        // would shift where the value begins.
        if (name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(HttpError(HttpErrorKind::invalid_request, "header with a line break"));
        has_accept = has_accept || iequals(name, "Accept");
        has_content_type = has_content_type || iequals(name, "Content-Type");
        // In libcurl's header list "X-Empty;" sends the header without a value, while "X-Empty:"
        // would remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        m_header_list = curl_slist_append(m_header_list, line.c_str());
    }
    if (m_request.bearer_token) {
        core::SecretString line("Authorization: Bearer ");
        line.append(m_request.bearer_token->view());
        m_header_list = curl_slist_append(m_header_list, line.expose());
    }
    // libcurl's own additions, which no peer here asked for.
    m_header_list = curl_slist_append(m_header_list, "Expect:");
    // A name with a colon and nothing after it makes libcurl leave out its own header of that
    // name. These two are added only when the request brings none itself.
    if (!has_accept) m_header_list = curl_slist_append(m_header_list, "Accept:");
    if (!has_content_type) m_header_list = curl_slist_append(m_header_list, "Content-Type:");
    set(CURLOPT_HTTPHEADER, m_header_list);
    return {};
}

std::expected<void, HttpError> Transfer::prepare_tls(const TlsSettings& tls) {
    auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(m_easy, opt, value); };
    if (tls.tls12_minimum) set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (tls.anchors == TrustAnchors::pem) {
        // No file or folder at all: only the given certificates are anchors.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_blob blob{const_cast<char*>(tls.anchors_pem.data()), tls.anchors_pem.size(), CURL_BLOB_COPY};
        if (set(CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
            return std::unexpected(HttpError(HttpErrorKind::invalid_request, "cannot set the trust anchors"));
    }
    if (tls.verifier) {
        auto host = url_host(m_request.url);
        auto port = url_port(m_request.url);
        if (!host || !port)
            return std::unexpected(HttpError(HttpErrorKind::invalid_request, "malformed URL"));
        m_host = *host;
        m_port = *port;
        // "[::1]" becomes "::1", because inet_pton and OpenSSL's address check take no brackets.
        // send() strips them as well, so terms() and accept_rejected() are given the same host.
        if (m_host.size() > 1 && m_host.front() == '[' && m_host.back() == ']')
            m_host = m_host.substr(1, m_host.size() - 2);
        m_verifier = tls.verifier;
        // The verify callback checks the name itself, so that a certificate the
        // verifier accepts need not carry the host's name.
        set(CURLOPT_SSL_VERIFYHOST, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
        set(CURLOPT_SSL_CTX_DATA, this);
    }
    return {};
}

// Runs when libcurl has made the TLS context, before the handshake. The callback set here replaces
// OpenSSL's whole chain check, which is why on_verify has to call X509_verify_cert itself.
CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &Transfer::on_verify, self);
    return CURLE_OK;
}

// Returns 1 to go on and 0 to refuse. The ordinary check comes first, with the host name or
// address included; the verifier is asked only after it has failed, be it over the chain or over
// the name.
int Transfer::on_verify(X509_STORE_CTX* store, void* self) {
    auto* t = static_cast<Transfer*>(self);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    unsigned char ip[16];
    if (inet_pton(AF_INET, t->m_host.c_str(), ip) == 1 || inet_pton(AF_INET6, t->m_host.c_str(), ip) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(param, t->m_host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, t->m_host.c_str(), t->m_host.size());
    if (X509_verify_cert(store) == 1) return 1;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) return 0;
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len <= 0) return 0;
    const bool accept = t->m_verifier->accept_rejected(t->m_host, t->m_port,
                                                       {der, static_cast<std::size_t>(len)}, t->m_terms);
    OPENSSL_free(der);
    if (!accept) return 0;
    // The failed check left its error code in the store, and libcurl looks at the verify result
    // after the handshake. Without this reset an accepted certificate would still be refused
    // there.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

std::size_t Transfer::header(std::string_view line) {
    std::lock_guard lock(m_mutex);
    if (line.starts_with("HTTP/")) {
        // A status line starts a new head, so the fields of an interim one are dropped: those sent
        // with a "100 Continue" do not mix with the final head's.
        m_headers.clear();
        auto sp = line.find(' ');
        m_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        m_connected = true;
        return line.size();
    }
    if (trim(line).empty()) {
        // The end of a head; an interim 1xx head is followed by another.
        if (m_status >= 200 && !m_head_done) {
            m_head_done = true;
            m_signal_due = true;
        }
        return line.size();
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos)
        m_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    return line.size();
}

std::size_t Transfer::write(std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    // The test looks at what is already held, not at the new piece, so the buffer can pass the
    // mark by up to one piece. On a pause libcurl keeps these bytes and delivers them again once
    // the transfer is resumed.
    if (m_buffer.size() >= m_pause_above) {
        m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (m_buffer.capacity() - m_buffer.size() < bytes.size()) {
        // Room for what is still announced, up to the pause: a body of
        // megabytes is not copied again at each doubling of the buffer. The
        // pause may have been raised since the buffer was sized (a capped
        // reader comes after the first pieces), so this is asked again at
        // every growth, not only for an empty buffer.
        curl_off_t announced = -1;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<std::uint64_t>(announced) > m_received) {
            // With an empty buffer, the default mark and 3,000,000 bytes still to come, room is
            // the smaller of 3,000,000 and 1,048,576 + 16,384, so 1,064,960 bytes are reserved.
            // Without an announced length the string grows by itself.
            const auto left = static_cast<std::uint64_t>(announced) - m_received;
            const auto room =
                std::min<std::uint64_t>(m_buffer.size() + left, m_pause_above + CURL_MAX_WRITE_SIZE);
            if (room > m_buffer.size() + bytes.size()) m_buffer.reserve(static_cast<std::size_t>(room));
        }
    }
    m_buffer.append(bytes);
    m_received += bytes.size();
    // Body bytes imply that the head is over, so a reader still waiting for the head is woken at
    // the first piece, whatever m_take_at says.
    if (!m_head_done || m_buffer.size() >= m_take_at) m_signal_due = true;
    m_head_done = true;
    return bytes.size();
}

// Runs on the strand after the handle has left the multi. Both flags are set on failure too, so
// that send() stops waiting; it then tells from the status whether there is a response to return.
void Transfer::complete(CURLcode result) {
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_head_done = true;
    if (result != CURLE_OK) {
        std::string detail = m_error_buffer[0] ? std::string(m_error_buffer) : curl_easy_strerror(result);
        HttpErrorKind kind = HttpErrorKind::transport;
        switch (result) {
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
                m_error = HttpError::certificate_rejected(std::move(detail));
                signal();
                return;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_ENGINE_NOTFOUND:
                kind = HttpErrorKind::connect;
                break;
            case CURLE_OPERATION_TIMEDOUT: {
                // A time-out before the connection stood is a connect failure.
                curl_off_t connect_us = 0;
                curl_easy_getinfo(m_easy, CURLINFO_CONNECT_TIME_T, &connect_us);
                kind = connect_us == 0 && !m_connected ? HttpErrorKind::connect : HttpErrorKind::timeout;
                break;
            }
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                kind = HttpErrorKind::invalid_request;
                break;
            default:
                break;
        }
        long os_errno = 0;
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &os_errno);
        m_error = HttpError(kind, std::move(detail));
        m_error->with_os_errno(static_cast<int>(os_errno));
        if (result == CURLE_OPERATION_TIMEDOUT && kind == HttpErrorKind::connect)
            m_error->with_connect_timeout();
    }
    signal();
}

// Pools kept for verifier terms other than none; past this many, the idle
// ones are let go.
constexpr std::size_t max_term_pools = 16;

struct ClientShared {
    ClientConfig config;
    std::mutex mutex;
    // The pool of requests for which the verifier has no terms (or there is no
    // verifier).
    std::shared_ptr<Multi> multi;
    // One pool per set of verifier terms: libcurl reuses a connection (and a
    // TLS session) only within its own pool, and knows nothing of what a
    // verify callback accepted.
    std::map<std::string, std::shared_ptr<Multi>> term_pools;
    // The loop chosen before the pool exists: the pool, and libcurl's global
    // set-up with it, waits for the first request.
    std::optional<asio::any_io_executor> loop;

    // The main pool is made first even when there are terms, because its loop is the one the term
    // pools run on.
    std::shared_ptr<Multi> multi_for(const asio::any_io_executor& ex, const std::string& terms) {
        std::lock_guard lock(mutex);
        if (!multi) multi = std::make_shared<Multi>(loop ? *loop : ex);
        if (terms.empty()) return multi;
        if (auto it = term_pools.find(terms); it != term_pools.end()) return it->second;
        // With 16 pools in the map the unused ones go before another is added. If all of them are
        // busy, none is dropped and the map grows past 16.
        if (term_pools.size() >= max_term_pools)
            // Held by nothing but this map: no transfer runs on it.
            std::erase_if(term_pools, [](const auto& entry) { return entry.second.use_count() == 1; });
        auto pool = std::make_shared<Multi>(multi->loop());
        term_pools.emplace(terms, pool);
        return pool;
    }

    asio::any_io_executor loop_for(const asio::any_io_executor& fallback) {
        std::lock_guard lock(mutex);
        if (multi) return multi->loop();
        // The first caller's fallback is kept, and multi_for() builds the main pool on it, so the
        // answer given here still holds after the first request.
        if (!loop) loop = fallback;
        return *loop;
    }
};

}  // namespace detail

// Gives nothing for a URL that libcurl cannot parse, such as one without a scheme. An IPv6 host
// comes back in its brackets, which the callers in this namespace strip.
std::optional<std::string> url_host(std::string_view url) {
    std::lock_guard lock(detail::init_mutex());
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> host;
    std::string text(url);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = std::string(part);
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return host;
}

std::optional<std::uint16_t> url_port(std::string_view url) {
    std::lock_guard lock(detail::init_mutex());
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::uint16_t> port;
    std::string text(url);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        // CURLU_DEFAULT_PORT fills in the scheme's port where the URL names none: an https URL
        // without a port gives 443.
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part)
            port = static_cast<std::uint16_t>(std::atoi(part));
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return port;
}

Client::Client() : Client(ClientConfig{}) {
}

Client::Client(ClientConfig config) : m_shared(std::make_shared<detail::ClientShared>()) {
    m_shared->config = std::move(config);
}

const ClientConfig& Client::config() const {
    return m_shared->config;
}

asio::any_io_executor Client::executor(const asio::any_io_executor& fallback) const {
    return m_shared->loop_for(fallback);
}

// Returns once the final head is there, while the body may still be on its way to be read through
// the Response. The verifier's terms are worked out before the pool is fetched, since they decide
// which connections may be reused.
asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
    auto ex = co_await asio::this_coro::executor;
    std::string terms;
    if (const auto& verifier = m_shared->config.tls.verifier) {
        auto host = url_host(request.url);
        auto port = url_port(request.url);
        if (!host || !port)
            co_return std::unexpected(HttpError(HttpErrorKind::invalid_request, "malformed URL"));
        if (host->size() > 1 && host->front() == '[' && host->back() == ']')
            *host = host->substr(1, host->size() - 2);
        terms = verifier->terms(*host, *port);
    }
    auto multi = m_shared->multi_for(ex, terms);
    auto transfer = std::make_shared<detail::Transfer>(multi, std::move(request), std::move(terms));
    if (auto r = transfer->prepare(m_shared->config); !r) co_return std::unexpected(r.error());
    // From here on the response owns the transfer: leaving early aborts it.
    Response response(transfer);
    multi->start(transfer);
    for (;;) {
        {
            std::lock_guard lock(transfer->m_mutex);
            if (transfer->m_head_done || transfer->m_done) {
                // True only for a handle that start() could not add, as complete() sets
                // m_head_done along with its error.
                if (!transfer->m_head_done && transfer->m_error)
                    co_return std::unexpected(*transfer->m_error);
                // No status line came, so there is no response to give. If one came and the body
                // then broke off, the response is returned and reading it reports the error.
                if (transfer->m_error && transfer->m_status == 0)
                    co_return std::unexpected(*transfer->m_error);
                response.m_status = transfer->m_status;
                response.m_headers = transfer->m_headers;
                break;
            }
        }
        // The lock's scope has ended by now: the strand needs the mutex to make progress, and the
        // coroutine may resume on another thread, which could not unlock a std::mutex taken here.
        co_await transfer->wait();
    }
    co_return response;
}

Response::Response(std::shared_ptr<detail::Transfer> transfer) : m_transfer(std::move(transfer)) {
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (m_transfer) m_transfer->multi().abort(m_transfer);
        m_transfer = std::move(other.m_transfer);
        m_status = other.m_status;
        m_headers = std::move(other.m_headers);
    }
    return *this;
}
Response::~Response() {
    if (!m_transfer) return;
    bool done;
    {
        std::lock_guard lock(m_transfer->m_mutex);
        done = m_transfer->m_done;
    }
    // Before the end, the abort is posted with a reference to the transfer, so its easy handle is
    // not cleaned up until the strand has taken it out of the multi.
    if (!done) m_transfer->multi().abort(m_transfer);
}

// Gives the next piece as soon as there is one, and an empty optional at the end. Buffered bytes
// come out before an error does: a body that breaks off with 500 bytes unread yields those 500
// first.
asio::awaitable<std::expected<std::optional<std::string>, HttpError>> Response::read_some() {
    auto& t = *m_transfer;
    for (;;) {
        bool resume = false;
        {
            std::lock_guard lock(t.m_mutex);
            if (!t.m_buffer.empty()) {
                std::string out = std::exchange(t.m_buffer, {});
                resume = std::exchange(t.m_paused, false);
                if (resume) t.multi().resume(m_transfer);
                co_return std::optional<std::string>(std::move(out));
            }
            if (t.m_done) {
                if (t.m_error) co_return std::unexpected(*t.m_error);
                co_return std::optional<std::string>();
            }
        }
        co_await t.wait();
    }
}

// Lets the body gather in the transfer's buffer and reports it as cut once it exceeds the limit.
// One byte too many is the proof that there is more: with a limit of 10 the reader is woken at 11
// bytes and returns 10, while a body of exactly 10 ends as complete.
asio::awaitable<std::expected<Response::CappedBody, HttpError>> Response::read_capped(std::size_t limit) {
    auto& t = *m_transfer;
    {
        std::lock_guard lock(t.m_mutex);
        // SIZE_MAX stays as it is, because adding 1 would wrap to 0.
        t.m_take_at = limit == SIZE_MAX ? limit : limit + 1;
        t.m_pause_above = t.m_take_at;
        // A transfer paused under the former mark has to be set going again, or it would stand
        // still below the new one with no wake-up to come.
        if (std::exchange(t.m_paused, false)) t.multi().resume(m_transfer);
    }
    for (;;) {
        {
            std::lock_guard lock(t.m_mutex);
            if (t.m_buffer.size() > limit) {
                CappedBody out{std::exchange(t.m_buffer, {}), true};
                out.bytes.resize(limit);
                co_return out;
            }
            if (t.m_done) {
                if (t.m_error) co_return std::unexpected(*t.m_error);
                co_return CappedBody{std::exchange(t.m_buffer, {}), false};
            }
        }
        co_await t.wait();
    }
}

// Joins the pieces of read_some(). The limit is tested before a piece is added: with a limit of
// 10, pieces of 6 and 5 bytes fail at 11, while 6 and 4 pass. Unlike in read_capped(), too long a
// body is an error and the bytes read so far are discarded.
asio::awaitable<std::expected<std::string, HttpError>> Response::read_all(std::size_t limit) {
    std::string all;
    for (;;) {
        auto piece = co_await read_some();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return all;
        if (all.size() + (*piece)->size() > limit)
            co_return std::unexpected(
                HttpError(HttpErrorKind::too_large, fmt::format("more than {} bytes", limit)));
        all += **piece;
    }
}

}  // namespace corvane::http
