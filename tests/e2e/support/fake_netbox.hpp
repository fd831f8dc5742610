/*
 * Runs an HTTPS server that plays NetBox for sync tests. The constructor makes the key and
 * certificate, starts the server thread and returns once the server is running. A request is
 * logged before routing, then answer() checks the token, lets some modes reply at once, and
 * otherwise filters, pages and wraps the device list. Tests may change devices and mode between
 * requests: the mutex guards the devices, the log and the other origin, while the mode is atomic.
 */
#pragma once

// NetBox's device list over TLS on 127.0.0.1, with a self-signed certificate
// made for the run: GET /api/dcim/devices/ honouring limit, offset, status
// and fields, answering {count, next, previous, results} with NetBox's nested
// members, 403 without the right "Authorization: Token" header, and every
// request recorded. Modes stand for the instances a sync must survive.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/json.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {

// An empty name, address, platform, site or role goes out as JSON null, not as an empty string.
struct FakeNetBoxDevice {
    int id = 0;
    std::string name;
    std::string status = "active";
    std::string address;  // "10.0.0.1/24", or empty for none
    std::string platform;
    std::string site;
    std::string role;
    std::vector<std::string> tags;
};

struct NetBoxRequest {
    std::string target;
    std::string authorization;
};

class FakeNetBox {
public:
    // The token check comes before all of these. redirect, login_page and error_object reply
    // before the paging parameters are read; the rest go through the normal path and change single
    // steps of it.
    enum class Mode {
        normal,
        redirect,        // 301 to the same path elsewhere
        login_page,      // 200 with an HTML login page
        ignore_limit,    // one page of every device, padded past 8 MiB
        bare_array,      // the results without their envelope
        error_object,    // a JSON error object instead of a list
        next_elsewhere,  // `next` names another host
        endless_next,    // `next` on every page, however far
        fat_pages,       // pages under 8 MiB each that never end
        all_at_once,     // limit ignored: every device from the offset on, on one lean page
    };

    explicit FakeNetBox(std::string token) : m_token(std::move(token)) {
        const auto dir = m_dir.path();
        const std::string key = (dir / "key.pem").string();
        const std::string cert = (dir / "cert.pem").string();
        // The certificate names the address in subjectAltName, because a client that checks the
        // host looks for an IP address there. The second command hashes the certificate's DER
        // form, so the sum is its SHA-256 fingerprint.
        const std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null && openssl x509 -in '" + cert +
            "' -outform DER | sha256sum > '" + (dir / "sum").string() + "'";
        if (std::system(make.c_str()) == 0) {
            std::ifstream in(dir / "sum");
            in >> sha256;
            // sha256sum prints the digest, then blanks and a name. Reading stops at the first
            // blank, and the cut keeps the 64 hex digits that 32 bytes make.
            sha256 = sha256.substr(0, 64);
        }
        // The server is held by pointer because its constructor loads both files, which exist only
        // after the command above has run.
        m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        m_server->set_payload_max_length(1 << 20);
        // A loaded machine may leave a pooled connection idle for seconds: the
        // server must not close it just as the client sends on it.
        m_server->set_keep_alive_timeout(300);
        // httplib closes a connection once it has served this many requests, so the high count
        // lets a long paging run stay on one connection.
        m_server->set_keep_alive_max_count(100000);
        m_server->Get("/api/dcim/devices/",
                      [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // This runs before routing, so requests for unknown paths and those refused with 403 are
        // logged too. Unhandled passes the request on to the routes.
        m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back({req.target, req.get_header_value("Authorization")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Binding comes before the thread starts, so `port` is set before a handler or base()
        // reads it. The wait below keeps a quick destructor from calling stop() before the server
        // has begun to listen.
        port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeNetBox() {
        m_server->stop();
        m_thread.join();
    }
    // The handlers and the server thread hold `this`, so the object must stay where it was built.
    FakeNetBox(const FakeNetBox&) = delete;
    FakeNetBox& operator=(const FakeNetBox&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/api/"; }

    void set_devices(std::vector<FakeNetBoxDevice> devices) {
        std::lock_guard lock(m_mutex);
        m_devices = std::move(devices);
    }
    void set_mode(Mode mode) { m_mode = mode; }
    // Where `next` points in next_elsewhere mode.
    void set_elsewhere(std::string origin) {
        std::lock_guard lock(m_mutex);
        m_elsewhere = std::move(origin);
    }

    std::vector<NetBoxRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear_requests() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

    // `count` active devices named sw-1 … with addresses 10.x.y.z/24.
    static std::vector<FakeNetBoxDevice> numbered(int count, int first_id = 1) {
        std::vector<FakeNetBoxDevice> out;
        for (int i = 0; i < count; ++i) {
            const int id = first_id + i;
            out.push_back({id,
                           "sw-" + std::to_string(id),
                           "active",
                           "10." + std::to_string(id / 65536 % 256) + "." + std::to_string(id / 256 % 256) +
                               "." + std::to_string(id % 256) + "/24",
                           "ios",
                           "DC1",
                           "access",
                           {"lab"}});
        }
        return out;
    }

    int port = 0;
    std::string sha256;

private:
    static Json entry_json(const FakeNetBoxDevice& d, const std::set<std::string>& fields) {
        Json e = Json::object();
        // An empty set stands for every member: fields= was absent or empty, or the mode cleared
        // it.
        const auto want = [&fields](const char* name) { return fields.empty() || fields.contains(name); };
        if (want("id")) e["id"] = d.id;
        // Json(nullptr) gives both arms of the conditional the same type; a bare nullptr and a
        // string would not combine.
        if (want("name")) e["name"] = d.name.empty() ? Json(nullptr) : Json(d.name);
        if (want("status")) e["status"] = {{"value", d.status}, {"label", d.status}};
        if (want("site")) e["site"] = d.site.empty() ? Json(nullptr) : Json{{"id", 1}, {"name", d.site}};
        if (want("role")) e["role"] = d.role.empty() ? Json(nullptr) : Json{{"id", 2}, {"slug", d.role}};
        if (want("platform"))
            e["platform"] = d.platform.empty() ? Json(nullptr) : Json{{"id", 3}, {"slug", d.platform}};
        if (want("primary_ip4"))
            e["primary_ip4"] = d.address.empty() ? Json(nullptr) : Json{{"id", 4}, {"address", d.address}};
        if (want("primary_ip6")) e["primary_ip6"] = nullptr;
        if (want("tags")) {
            e["tags"] = Json::array();
            for (const auto& t : d.tags) e["tags"].push_back({{"id", 5}, {"slug", t}, {"name", t}});
        }
        // `serial` appears only when the entry was not narrowed, so its presence shows that
        // fields= had no effect.
        if (fields.empty()) e["serial"] = "not asked for";
        return e;
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        // The whole header is compared, so a missing header, another scheme and a wrong token all
        // end here.
        if (req.get_header_value("Authorization") != "Token " + m_token) {
            res.status = 403;
            res.set_content(R"({"detail":"Authentication credentials were not provided."})",
                            "application/json");
            return;
        }
        // The mode is read once, so a set_mode() during a request affects later requests and not
        // half of this one.
        const Mode mode = m_mode.load();
        if (mode == Mode::redirect) {
            res.status = 301;
            // `target` includes the query string, so the redirect keeps path and parameters and
            // changes only the port.
            res.set_header("Location", "https://127.0.0.1:1" + req.target);
            return;
        }
        if (mode == Mode::login_page) {
            res.set_content("<!DOCTYPE html><html><body><form>Log in</form></body></html>", "text/html");
            return;
        }
        if (mode == Mode::error_object) {
            res.set_content(R"({"detail":"Invalid page."})", "application/json");
            return;
        }
        const auto number = [&req](const char* name, std::size_t fallback) {
            return req.has_param(name) ? std::stoul(req.get_param_value(name)) : fallback;
        };
        std::size_t limit = number("limit", 50);
        const std::size_t offset = number("offset", 0);
        std::set<std::string> fields;
        if (req.has_param("fields")) {
            std::stringstream list(req.get_param_value("fields"));
            for (std::string f; std::getline(list, f, ',');) fields.insert(f);
        }
        const std::string status = req.get_param_value("status");

        // The lock is held until the reply is built, because `matching` points into m_devices and
        // set_devices() would leave those pointers dangling.
        std::lock_guard lock(m_mutex);
        std::vector<const FakeNetBoxDevice*> matching;
        for (const auto& d : m_devices)
            if (status.empty() || d.status == status) matching.push_back(&d);
        if (mode == Mode::ignore_limit || mode == Mode::fat_pages) fields.clear();
        // With 120 matches and offset 0 the limit becomes 120: all of them go out, and `more` is
        // false because 0 + 120 < 120 fails.
        if (mode == Mode::ignore_limit || mode == Mode::all_at_once) limit = matching.size();

        Json results = Json::array();
        for (std::size_t i = offset; i < matching.size() && i < offset + limit; ++i)
            results.push_back(entry_json(*matching[i], fields));
        if (mode == Mode::ignore_limit || mode == Mode::fat_pages) {
            // What an instance that ignores fields= sends: large nested members.
            const std::size_t pad = mode == Mode::ignore_limit ? 9 << 20 : 7 << 20;
            // 9 << 20 is 9 MiB, past the 8 MiB mark on its own; 7 << 20 is 7 MiB, which leaves 1
            // MiB for the real entries. This extra entry is not included in `count`.
            results.push_back({{"id", 999999}, {"config_context", std::string(pad, 'x')}});
        }
        // The limit and offset still apply here, but without the envelope the client has no `next`
        // to tell it that more devices follow.
        if (mode == Mode::bare_array) {
            res.set_content(results.dump(), "application/json");
            return;
        }
        // With 120 matches and limit 50, offset 50 gives 100 < 120 and a `next`, while offset 100
        // sends the last 20 and gives null. endless_next and fat_pages link onward regardless,
        // even from an offset past the last device.
        const bool more = offset + limit < matching.size();
        const std::string origin = mode == Mode::next_elsewhere ? m_elsewhere : base_origin(req);
        Json next = nullptr;
        if (more || mode == Mode::endless_next || mode == Mode::fat_pages)
            next = origin + "/api/dcim/devices/?limit=" + std::to_string(limit) +
                   "&offset=" + std::to_string(offset + limit);
        Json page = {{"count", matching.size()}, {"next", next}, {"previous", nullptr}, {"results", results}};
        res.set_content(page.dump(), "application/json");
    }

    // Unlike base() this has no /api/ at the end, since answer() appends the full path.
    std::string base_origin(const httplib::Request&) const {
        return "https://127.0.0.1:" + std::to_string(port);
    }

    std::string m_token;
    // Declared before m_server, so the directory with the key and certificate is removed after the
    // server is gone.
    corvane::testing::TempDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::atomic<Mode> m_mode{Mode::normal};
    mutable std::mutex m_mutex;
    std::vector<FakeNetBoxDevice> m_devices;
    std::vector<NetBoxRequest> m_requests;
    std::string m_elsewhere;
};

}  // namespace corvane::e2e
