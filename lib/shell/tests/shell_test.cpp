#include <brotli/encode.h>
#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/plugins.hpp"
#include "shell/reply.hpp"
#include "shell/updater.hpp"
#include "shell/web_settings.hpp"
#include "shell/window_drop.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::shell {
namespace {

using corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- assets ----

struct Packed {
    std::string path, mime, text;
    std::vector<unsigned char> bytes;
};

std::vector<unsigned char> brotli(const std::string& text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
    out.resize(n);
    return out;
}

class AssetServing : public ::testing::Test {
protected:
    void SetUp() override {
        m_files = {{"/index.html", "text/html", "<!doctype html><title>Corvane</title>", {}},
                   {"/assets/app.js", "text/javascript", "console.log('app')", {}},
                   {"/settings/index.html", "text/html", "<p>settings page</p>", {}},
                   {"/about.html", "text/html", "<p>about</p>", {}}};
        for (auto& f : m_files) {
            f.bytes = brotli(f.text);
            m_assets.push_back({f.path, f.mime, f.bytes, f.text.size()});
        }
    }
    std::vector<Packed> m_files;
    std::vector<Asset> m_assets;
};

TEST_F(AssetServing, AnswersEveryPathWithAnAssetOrTheIndex) {
    AssetTable table(m_assets);
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/about", "/about.html"},              // path + ".html"
        {"/settings", "/settings/index.html"},  // path + "/index.html"
        {"/devices/r1", "/index.html"},         // anything else: the index document
        {"/assets/missing.css", "/index.html"},
    };
    for (const auto& c : cases) {
        auto r = table.serve(c.request);
        ASSERT_TRUE(r.has_value()) << c.request;
        EXPECT_EQ(r->path, c.served) << c.request;
        const auto& file =
            *std::find_if(m_files.begin(), m_files.end(), [&](auto& f) { return f.path == c.served; });
        EXPECT_EQ(r->body, file.text) << c.request;
        EXPECT_EQ(r->mime, file.mime);
        EXPECT_EQ(r->is_html, file.mime == "text/html");
    }
}

TEST_F(AssetServing, ACorruptStreamIsAnErrorNotGarbage) {
    m_files[0].bytes[m_files[0].bytes.size() / 2] ^= 0xff;
    m_assets[0].brotli = m_files[0].bytes;
    EXPECT_FALSE(AssetTable(m_assets).serve("/").has_value());
}

// ---- page messages ----

TEST(PageMessages, ParsesTheThreeKinds) {
    auto invoke = parse_page_message(R"({"kind":"invoke","cmd":"list_devices"})");
    ASSERT_TRUE(invoke.has_value());
    EXPECT_EQ(std::get<InvokeMessage>(*invoke).cmd, "list_devices");
    EXPECT_EQ(std::get<InvokeMessage>(*invoke).args, Json::object());

    auto plugin =
        parse_page_message(R"({"kind":"plugin","plugin":"dialog","op":"open","args":{"multiple":true}})");
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(std::get<PluginMessage>(*plugin).op, "open");
    EXPECT_EQ(std::get<PluginMessage>(*plugin).args["multiple"], true);

    auto emit = parse_page_message(R"({"kind":"emit","event":"menu:clear-terminal"})");
    ASSERT_TRUE(emit.has_value());
    EXPECT_EQ(std::get<EmitMessage>(*emit).payload, Json(nullptr));
}

TEST(PageMessages, RefusesMalformedMessages) {
    const char* bad[] = {
        "",
        "[]",
        "{}",
        R"({"kind":"nope"})",
        R"({"kind":"invoke"})",
        R"({"kind":"invoke","cmd":""})",
        R"({"kind":"invoke","cmd":"x","args":[1]})",
        R"({"kind":"plugin","plugin":"dialog"})",
        R"({"kind":"emit","event":5})",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_page_message(text).has_value()) << text;
}

TEST(PageMessages, RepliesAndEventsSurviveAnyText) {
    EXPECT_EQ(reply_text(Json(1)), R"({"ok":1})");
    EXPECT_EQ(reply_text(std::unexpected(Json("Command x not found"))), R"({"err":"Command x not found"})");
    // Whatever the payload holds, the script hands the page the same message:
    // a flat one as an object literal, the rest as one string literal. All
    // ASCII, so no line separator can end the script's line.
    const struct {
        const char* name;
        Json payload;
        bool literal;
    } cases[] = {
        {"terminal output", {{"session_id", "s-1"}, {"data_b64", "G1szMW1yZWQ"}}, true},
        {"quotes, separators, a tag", {{"text", "a\"b\u2028</script>\n\\"}, {"n", 1}, {"x", nullptr}}, true},
        {"bad bytes", {{"text", "bad \xff\xc3"}}, true},
        {"nested", {{"transfer", {{"id", "t"}, {"warnings", {"w"}}}}}, false},
        {"a prototype key", {{"__proto__", "x"}}, false},
        {"not an object", Json::array({1, 2}), false},
        {"a string", Json("just text"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = event_script("pty:1:output", c.payload);
        ASSERT_TRUE(script.starts_with("window.__corvaneEvent(") && script.ends_with(");"));
        const std::string argument = script.substr(22, script.size() - 24);
        Json message = Json::parse(argument);
        if (c.literal) {
            EXPECT_TRUE(message.is_object());
        } else {
            ASSERT_TRUE(message.is_string());
            message = Json::parse(message.get<std::string>());
        }
        EXPECT_EQ(message["event"], "pty:1:output");
        EXPECT_EQ(message["payload"], Json::parse(dump_json(c.payload)));
        EXPECT_TRUE(std::ranges::all_of(script, [](char ch) { return ch >= 0x20 && ch < 0x7f; }));
    }
}

// A value the core wrote as text reaches the page as the same bytes as from the
// value's tree: non-ASCII escaped (surrogate pairs beyond the first plane),
// invalid UTF-8 replaced, characters that exist only escaped still escaped.
TEST(PageMessages, AValueAsOurTextIsTheTreesReplyByteForByte) {
    const Json values[] = {
        Json::array(),
        Json(nullptr),
        Json{{"id", "dev-00001"}, {"port", 22}, {"group", nullptr}, {"tags", {"prod", "row-1"}}},
        Json::array({Json{{"group", "Zürich/機架"},
                          {"tags", {"rack 🚀", "sep\u2028\u2029", "ctl\x01\x1f\"\\", "é at the end é"}}}}),
        Json("bad \xff\xc3 bytes \xed\xa0\x80 cut \xf0\x9f"),
        Json(std::string(5000, 'a') + "ü" + std::string(3, 'b')),
    };
    for (const Json& value : values) {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(ok_reply_text(JsonText::ours(text).text()), reply_text(value)) << text;
    }
}

TEST(PageMessages, ATextAnswerGoesAsTextOnlyWhereItIsTaken) {
    const std::string text = R"([{"id":"r1","tags":["Zürich"]}])";

    std::optional<std::string> taken;
    std::optional<std::expected<Json, Json>> value;
    Reply both([&](std::expected<Json, Json> r) { value = std::move(r); },
               [&](JsonText t) { taken = std::move(t).text(); });
    ASSERT_TRUE(both.takes_text());
    both(JsonText::ours(text));
    EXPECT_EQ(taken, text);
    EXPECT_FALSE(value.has_value());

    // A receiver of values only gets the text parsed: the same value, never a string of it.
    Reply values_only([&](std::expected<Json, Json> r) { value = std::move(r); });
    ASSERT_FALSE(values_only.takes_text());
    values_only(JsonText::ours(text));
    ASSERT_TRUE(value.has_value() && value->has_value());
    EXPECT_EQ(**value, Json::parse(text));
}

// ---- URL opener ----

TEST(UrlOpener, OpensOnlyTheAllowedOrigins) {
    UrlAllowList allow({"https://corvane.app", "https://downloads.corvane.app", "mailto:support@corvane.app",
                        "http://127.0.0.1:8080", "https://[::1]:9443", "http://signin.example.net",
                        "http://127.example.net:8080"});
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://corvane.app/docs/quick-start", true},
        {"HTTPS://Corvane.app", true},
        {"https://corvane.app:443/terms", true},
        {"https://downloads.corvane.app/releases", true},
        {"mailto:support@corvane.app", true},
        {"MAILTO:Support@Corvane.app", true},
        // Only the support URL itself: headers would add recipients or change the mail.
        {"mailto:support@corvane.app?cc=evil@x.example", false},
        {"mailto:support@corvane.app?bcc=evil@x.example", false},
        {"mailto:support@corvane.app?subject=Report", false},
        {"mailto:support@corvane.app,evil@x.example", false},
        {"mailto:support@corvane.app%2Cevil@x.example", false},
        {"mailto:support@corvane.app#x", false},
        {"mailto:support@corvane.app?", false},
        {"http://corvane.app/docs", false},            // plain HTTP
        {"https://corvane.app.evil.example/", false},  // another origin
        {"https://corvane.app@evil.example/", false},  // user info: goes elsewhere
        {"https://corvane.app:8443/", false},
        {"https://evil.example/?https://corvane.app", false},
        {"mailto:someone@corvane.app", false},
        {"mailto:support@corvane.app.evil", false},
        {"file:///etc/passwd", false},
        {"https://corvane.app/ x", false},
        {"", false},
        // Scheme, host and port exactly; nothing that merely starts or ends alike.
        {"https://corvane.app.evil.com/", false},
        {"https://evil-corvane.app/", false},
        {"https://xcorvane.app/", false},
        {"https://corvane.app./", false},
        {"https://app/", false},
        {"https://corvane.app:443@evil.com/", false},
        {"https://corvane.app\\@evil.com/", false},
        {"https://corvane.app\\.evil.com/", false},
        {"https://evil.com#@corvane.app", false},
        {"https://evil.com\\#https://corvane.app", false},
        {"https:corvane.app/", false},
        {"//corvane.app/", false},
        {"https://corvane.app:/", false},
        {"https://corvane.app:0/", false},
        {"https://corvane.app:65979/", false},
        {"https://corvane.app:+443/", false},
        {"https://corvane.app:443/ok", true},
        {"https://corvane.app?q", true},
        {"https://corvane.app#top", true},
        // Plain HTTP to a loopback entry, on its port only; never anywhere else.
        {"http://127.0.0.1:8080/auth/desktop?state=s", true},
        {"HTTP://127.0.0.1:8080", true},
        {"https://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8081/", false},
        {"http://127.0.0.1/", false},
        {"http://localhost:8080/", false},
        {"http://127.0.0.1.evil.com:8080/", false},
        {"http://user@127.0.0.1:8080/", false},
        {"https://[::1]:9443/x", true},
        {"https://[::1]/x", false},
        {"http://signin.example.net/", false},  // an HTTP entry off this machine opens nothing
        {"https://signin.example.net/", false},
        {"http://127.example.net:8080/", false},  // a name, not the loopback address
    };
    for (const auto& c : cases) EXPECT_EQ(allow.allows(c.url), c.allowed) << c.url;
}

// ---- plugin operations ----

class PluginCalls : public ::testing::Test {
protected:
    std::expected<Json, Json> call(const char* plugin, const char* op, Json args = Json::object()) {
        std::optional<std::expected<Json, Json>> answer;
        call_plugin(m_services, PluginMessage{plugin, op, std::move(args)},
                    [&](std::expected<Json, Json> r) { answer = std::move(r); });
        EXPECT_TRUE(answer.has_value()) << plugin << "." << op << " did not answer at once";
        return answer.value_or(failure("no answer"));
    }

    void SetUp() override {
        m_services.allow_list = &m_allow;
        m_services.version = "0.1.0";
    }

    UrlAllowList m_allow{{"https://corvane.app", "mailto:support@corvane.app"}};
    PluginServices m_services;
};

TEST_F(PluginCalls, OnlyTheDeclaredOperationsAreGranted) {
    std::set<std::pair<std::string, std::string>> granted;
    for (const auto& op : plugin_ops()) granted.emplace(op.plugin, op.op);
    const std::set<std::pair<std::string, std::string>> expected = {
        {"dialog", "open"},          {"dialog", "save"},         {"opener", "open_url"},
        {"clipboard", "write_text"}, {"clipboard", "read_text"}, {"app", "version"},
        {"process", "restart"},      {"updater", "check"},       {"updater", "download_and_install"},
        {"resources", "close"},
    };
    EXPECT_EQ(granted, expected);
    EXPECT_EQ(plugin_ops().size(), expected.size()) << "an operation is declared twice";
}

TEST_F(PluginCalls, AnythingElseIsRefusedBeforeItRuns) {
    const std::pair<const char*, const char*> refused[] = {
        {"window", "close"}, {"clipboard", "read_image"}, {"opener", "open_path"}, {"opener", "reveal_item"},
        {"process", "exit"}, {"updater", "download"},     {"updater", "install"},  {"dialog", "message"},
        {"Dialog", "open"},  {"dialog", "OPEN"},
    };
    for (auto [plugin, op] : refused)
        EXPECT_EQ(call(plugin, op), failure(fmt::format("{}.{} not allowed", plugin, op)))
            << plugin << "." << op;
}

TEST_F(PluginCalls, OpenUrlChecksItsArgumentAndTheAllowList) {
    EXPECT_EQ(call("opener", "open_url", {{"url", 5}}), failure("opener.open_url: `url` must be a string"));
    EXPECT_EQ(call("opener", "open_url"), failure("opener.open_url: `url` must be a string"));
    for (const char* url : {"https://example.com/", "mailto:support@corvane.app?cc=evil@x.example"})
        EXPECT_EQ(call("opener", "open_url", {{"url", url}}),
                  failure(fmt::format("opener.open_url not allowed for {}", url)));
}

TEST_F(PluginCalls, AppVersionAnswersTheConfiguredVersion) {
    const std::expected<Json, Json> version = Json("0.1.0");
    EXPECT_EQ(call("app", "version"), version);
}

// ---- web engine settings ----

// Whether a GPU renders decides the compositing mode, worth about 100 MB.
TEST(WebSettings, ARenderNodeMeansAGpu) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;  // files in the DRM folder; none: no folder at all
        bool folder;
        bool gpu;
    };
    const Case cases[] = {
        {"no DRM folder (a server, a container)", {}, false, false},
        {"an empty DRM folder", {}, true, false},
        {"a display-only device", {"card0", "by-path"}, true, false},
        {"a GPU", {"card0", "renderD128"}, true, true},
        {"the second of two GPUs", {"card1", "renderD129"}, true, true},
    };
    for (const auto& c : cases) {
        corvane::testing::TempDir dir;
        const auto dri = dir / "dri";
        if (c.folder) std::filesystem::create_directory(dri);
        for (const auto& e : c.entries) corvane::testing::write_file(dri / e, "");
        EXPECT_EQ(has_render_node(dri), c.gpu) << c.name;
    }
    // A file where the folder should be is no GPU either.
    corvane::testing::TempDir dir;
    corvane::testing::write_file(dir / "dri", "");
    EXPECT_FALSE(has_render_node(dir / "dri"));
}

// ---- the web process's module ----

// The module carries the terminal's output path into the web process, so it
// must load in any engine: the engine's calls that its headers do not declare
// are looked up when it starts, never linked.
TEST(WebModule, LinksNoEngineCallItsHeadersDoNotDeclare) {
    corvane::testing::TempDir dir;
    const std::filesystem::path module =
        CORVANE_BINARY_DIR "/lib/corvane/web-extensions/corvane-web-module.so";
    ASSERT_TRUE(std::filesystem::exists(module)) << module;
    const auto listing = dir / "undefined.txt";
    const std::string command = "nm -D --undefined-only " + module.string() + " > " + listing.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string undefined = corvane::testing::read_file(listing);
    // What it does link from the engine is there to see.
    EXPECT_THAT(undefined, HasSubstr("webkit_web_extension_get_page"));
    for (const char* symbol : {"JSSynchronousGarbageCollectForDebugging", "releaseFastMallocFreeMemory"})
        EXPECT_THAT(undefined, Not(HasSubstr(symbol))) << symbol;
}

// ---- main thread ----

TEST(MainThread, InvokeOnTheMainThreadRunsInlineInsteadOfWaitingOnItself) {
    mark_main_thread();
    // Would deadlock if it posted and waited: no loop runs here.
    EXPECT_EQ(invoke([] { return 42; }), 42);
}

TEST(MainThread, InvokeFromAnotherThreadRunsOnTheLoop) {
    mark_main_thread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread::id ran_on;
    std::thread worker([&] {
        ran_on = invoke([] { return std::this_thread::get_id(); });
        post([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// ---- updater ----

// A minisign key pair and signer over OpenSSL, to sign packages locally.
class Signer {
public:
    explicit Signer(std::array<std::uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8}) : m_id(id) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &m_key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(m_key); }

    // The public-key file, base64-encoded as the configuration carries it.
    std::string public_key() const {
        std::vector<std::uint8_t> raw = {'E', 'd'};
        raw.insert(raw.end(), m_id.begin(), m_id.end());
        std::array<std::uint8_t, 32> pk{};
        std::size_t n = pk.size();
        EVP_PKEY_get_raw_public_key(m_key, pk.data(), &n);
        raw.insert(raw.end(), pk.begin(), pk.end());
        return b64(to_bytes("untrusted comment: minisign public key\n" + b64(raw) + "\n"));
    }

    std::string sign(const std::string& data, bool prehash = true,
                     std::string comment = "timestamp:1") const {
        std::vector<std::uint8_t> message(data.begin(), data.end());
        if (prehash) {
            std::vector<std::uint8_t> digest(64);
            unsigned len = 0;
            EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
            message = digest;
        }
        auto sig = raw_sign(message);
        std::vector<std::uint8_t> line = {'E', prehash ? std::uint8_t('D') : std::uint8_t('d')};
        line.insert(line.end(), m_id.begin(), m_id.end());
        line.insert(line.end(), sig.begin(), sig.end());
        std::vector<std::uint8_t> global_msg = sig;
        global_msg.insert(global_msg.end(), comment.begin(), comment.end());
        return b64(to_bytes("untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + comment +
                            "\n" + b64(raw_sign(global_msg)) + "\n"));
    }

    static std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }
    static std::string b64(const std::vector<std::uint8_t>& raw) {
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                                static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    std::vector<std::uint8_t> raw_sign(const std::vector<std::uint8_t>& msg) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key);
        std::vector<std::uint8_t> sig(64);
        std::size_t n = sig.size();
        EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    std::array<std::uint8_t, 8> m_id;
    EVP_PKEY* m_key = nullptr;
};

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- files dragged onto the window ----

struct DropRecorder {
    std::vector<std::string> events;
    WindowDrop drop{[this](std::string_view event, const Json& payload) {
        events.push_back(fmt::format("{} {}", event, payload.dump()));
    }};
};

TEST(WindowDrop, ReportsEnterOverAndDropWithPathsInDevicePixels) {
    DropRecorder r;
    r.drop.set_scale(2);
    r.drop.motion(10, 20);
    r.drop.data({"/home/eng/a b.cfg"});
    r.drop.motion(11.6, 20);
    // GTK leaves before every drop: that leave must not reach the page.
    EXPECT_TRUE(r.drop.leave());
    r.drop.drop(12, 21);
    r.drop.settle_leave();
    EXPECT_THAT(
        r.events,
        ElementsAre(R"(window:drag-enter {"paths":[],"position":{"x":20,"y":40}})",
                    R"(window:drag-over {"position":{"x":23,"y":40}})",
                    R"(window:drag-drop {"paths":["/home/eng/a b.cfg"],"position":{"x":24,"y":42}})"));
}

TEST(WindowDrop, ALeaveWithoutADropReachesThePageOnceAndForgetsThePaths) {
    DropRecorder r;
    r.drop.motion(1, 1);
    r.drop.data({"/tmp/x"});
    EXPECT_TRUE(r.drop.leave());
    EXPECT_FALSE(r.drop.leave());
    r.drop.settle_leave();
    r.drop.settle_leave();
    r.drop.motion(2, 2);
    EXPECT_THAT(r.events, ElementsAre(R"(window:drag-enter {"paths":[],"position":{"x":1,"y":1}})",
                                      "window:drag-leave null",
                                      R"(window:drag-enter {"paths":[],"position":{"x":2,"y":2}})"));
    // Motion right after a leave is the pointer moving within the window: no leave.
    EXPECT_TRUE(r.drop.leave());
    r.drop.motion(3, 3);
    r.drop.settle_leave();
    EXPECT_EQ(r.events.back(), R"(window:drag-over {"position":{"x":3,"y":3}})");
}

TEST(WindowDrop, KeepsOnlyLocalFilesOfAUriList) {
    const char* uris[] = {"file:///home/eng/r%C3%A9seau%201.cfg",
                          "file://localhost/tmp/a",
                          "file://otherhost/etc/passwd",
                          "https://example.com/x",
                          "not a uri",
                          nullptr};
    EXPECT_THAT(WindowDrop::paths_from_uris(uris), ElementsAre("/home/eng/réseau 1.cfg", "/tmp/a"));
    EXPECT_TRUE(WindowDrop::paths_from_uris(nullptr).empty());
}

TEST(Updater, AcceptsOnlyPackagesSignedByTheConfiguredKey) {
    Signer signer, other, same_id_other_key;
    const std::string package = "#!/bin/sh\necho corvane 0.2.0\n";
    auto key = parse_public_key(signer.public_key());
    ASSERT_THAT(key, Succeeds());

    EXPECT_TRUE(verify_signature(bytes(package), signer.sign(package, true), *key).has_value());
    EXPECT_TRUE(verify_signature(bytes(package), signer.sign(package, false), *key).has_value());

    struct Case {
        const char* why;
        std::string data;
        std::string signature;
    } refused[] = {
        {"altered package", package + " ", signer.sign(package)},
        {"another key id", package, Signer({9, 9, 9, 9, 9, 9, 9, 9}).sign(package)},
        {"same key id, another key", package, same_id_other_key.sign(package)},
        {"not a signature", package, "bm90IGEgc2lnbmF0dXJl"},
        {"empty", package, ""},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(verify_signature(bytes(c.data), c.signature, *key).has_value()) << c.why;

    // The trusted comment is covered by the global signature.
    std::string text = signer.sign(package);
    gsize len = 0;
    guchar* raw = g_base64_decode(text.c_str(), &len);
    std::string decoded(reinterpret_cast<const char*>(raw), len);
    g_free(raw);
    auto pos = decoded.find("timestamp:1");
    decoded.replace(pos, 11, "timestamp:2");
    auto verdict = verify_signature(bytes(package), decoded, *key);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_THAT(verdict.error(), HasSubstr("trusted comment"));
}

TEST(Updater, InstallReplacesTheProgramOnlyAfterVerification) {
    Signer signer, intruder;
    testing::TempDir dir;
    const auto target = dir / "corvane";
    testing::write_file(target, "old");
    const std::string package = "new program";

    auto refused = install_package(bytes(package), intruder.sign(package), signer.public_key(), target);
    EXPECT_FALSE(refused.has_value());
    auto no_key = install_package(bytes(package), signer.sign(package), "", target);
    EXPECT_FALSE(no_key.has_value());
    EXPECT_EQ(testing::read_file(target), "old");
    EXPECT_THAT(dir.names(), ElementsAre("corvane")) << "a refused update left a file";

    auto installed = install_package(bytes(package), signer.sign(package), signer.public_key(), target);
    ASSERT_THAT(installed, Succeeds());
    EXPECT_EQ(testing::read_file(target), package);
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_THAT(dir.names(), ElementsAre("corvane"));
}

TEST(Updater, AnInstallThatCannotReplaceTheProgramLeavesNothingBehind) {
    Signer signer;
    testing::TempDir dir;
    // A folder where the program should be: the rename onto it fails.
    const auto target = dir / "corvane";
    std::filesystem::create_directory(target);
    testing::write_file(target / "keep", "x");
    const std::string package = "new program";

    auto installed = install_package(bytes(package), signer.sign(package), signer.public_key(), target);
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error(), StartsWith("cannot replace " + target.string() + ": "));
    EXPECT_THAT(dir.names(), ElementsAre("corvane"));
    EXPECT_EQ(testing::read_file(target / "keep"), "x");
}

TEST(Updater, OffersOnlyNewerVersions) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.1.0", "0.1.0", 0},
        {"0.2.0", "0.1.9", 1},
        {"v0.10.0", "0.9.0", 1},
        {"1.0.0-beta.1", "1.0.0", -1},
        {"1.0.0-beta.2", "1.0.0-beta.1", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;

    const std::string manifest =
        R"({"version":"0.2.0","notes":"fixes","pub_date":"2025-01-01T00:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://downloads.corvane.app/c","signature":"c2ln"}}})";
    auto offer = parse_manifest(manifest, "0.1.0", "linux-x86_64");
    ASSERT_TRUE(offer.has_value() && offer->has_value());
    EXPECT_EQ((*offer)->version, "0.2.0");
    EXPECT_EQ((*offer)->url, "https://downloads.corvane.app/c");
    auto same = parse_manifest(manifest, "0.2.0", "linux-x86_64");
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->has_value());
    EXPECT_FALSE(parse_manifest(manifest, "0.1.0", "linux-aarch64").has_value());
    EXPECT_FALSE(parse_manifest("{", "0.1.0", "linux-x86_64").has_value());
}

}  // namespace
}  // namespace corvane::shell
