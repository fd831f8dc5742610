#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/conversation.hpp"
#include "app/api/api_session_state.hpp"
#include "app/chat/history.hpp"
#include "app/session/session_log.hpp"
#include "app/terminal/session_export.hpp"
#include "redact/filter.hpp"
#include "redact/values.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

// Secrets as a real session shows them, through every place text is stored or
// sent: what the model is sent (and the interface's events, which carry what
// the conversation recorded), the chat history file, a saved command output,
// a session export and a session log. No canary may reach any of them, and
// the near misses must come through whole.

namespace corvane::app {
namespace sinks_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// How a text enters: terminal output (every sink), an API body or a capture
// answer (only what the agent reads, and the history that keeps it).
enum class Kind { terminal, api, capture };

struct Case {
    std::string_view name;
    Kind kind;
    // The output as it came; "\f" splits it into the chunks a log receives
    // seconds apart.
    std::string raw;
    std::vector<std::string_view> canaries;
    std::vector<std::string_view> kept = {};
    // The secret is overwritten on screen, so what the agent reads never held it.
    bool gone_when_shown = false;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"bash bracketed paste, secret on the first output line",
         Kind::terminal,
         "ops@lnx:~$ sudo cat /etc/snmp/snmpd.conf\r\n\x1b[?2004l\rrocommunity CanaryBp01x default\r\n"
         "rwcommunity CanaryBp02x\r\n\x1b[?2004hops@lnx:~$ \x1b[?2004l\rsudo cat /etc/wireguard/wg0.conf\r\n"
         "\x1b[?2004l\rPrivateKey = CanaryWgA3xYZ0123456789abcdefghijklmnopqrstu=\r\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\r\n",
         {"CanaryBp01x", "CanaryBp02x", "CanaryWgA3xYZ0123456789abcdefghijklmnopqrstu="},
         {"PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}},
        {"bash bracketed paste, IOS-style lines",
         Kind::terminal,
         "R1#\x1b[?2004l\rpassword CanaryPw04x\r\n\x1b[?2004l\rkey-string 7 0822455D0A16CanaryKs05\r\n",
         {"CanaryPw04x", "0822455D0A16CanaryKs05"}},
        {"grep --color=auto around the keyword",
         Kind::terminal,
         "ops@lnx:~$ grep community /etc/snmp/snmpd.conf\r\n"
         "ro\x1b[01;31m\x1b[Kcommunity\x1b[m\x1b[K CanaryGr06x default\r\n"
         "R1#show run | i community\r\nsnmp-server \x1b[01;31m\x1b[Kcommunity\x1b[m\x1b[K CanaryGr07x RO\r\n",
         {"CanaryGr06x", "CanaryGr07x"}},
        {"a value written over with a carriage return",
         Kind::terminal,
         "Password: CanaryCr08x\r                     \rlogin ok\r\n",
         {"CanaryCr08x"},
         {},
         true},
        {"a table whose rows come after its header",
         Kind::terminal,
         "R1#show crypto isakmp key\r\n"
         "Keyring      Hostname/Address                            Preshared Key\r\n\r\n\f"
         "default      10.1.1.1                                    CanaryTbl09x\r\nR1#",
         {"CanaryTbl09x"},
         // The header is no key, and the command above it names none.
         {"R1#show crypto isakmp key", "Keyring      Hostname/Address"}},
        {"an API body with each member form and echoed headers",
         Kind::api,
         R"({"pass":"CanaryJs10x","pwd":"CanaryJs11x","passwd":"CanaryJs12x","auth":"Basic Q2FuYXJ5SnMxM3g=",)"
         R"("credentials":{"value":"CanaryJs14x"},"pass\u0077ord":"CanaryJs15x","keyId":"k-1",)"
         R"("headers":{"Authorization":"Bearer CanaryJs16x","Cookie":"sid=CanaryJs17x"},"name":"edge"})"
         "\nSet-Cookie: sid=CanaryJs17x; HttpOnly\n",
         {"CanaryJs10x", "CanaryJs11x", "CanaryJs12x", "Q2FuYXJ5SnMxM3g=", "CanaryJs14x", "CanaryJs15x",
          "CanaryJs16x", "CanaryJs17x"},
         // A key's id and a plain member stay (the sinks hold the body escaped).
         {"keyId", "k-1", "edge"}},
        {"a capture with secret query parameters and syslog text",
         Kind::capture,
         "12  10.0.0.5 -> 10.0.0.9  HTTP  GET /api/v1/status?token=CanaryQ18x&apikey=CanaryQ19x HTTP/1.1\n"
         "13  10.0.0.5 -> 10.0.0.9  HTTP  GET /login?user=ops&pass=CanaryQ20x&key=CanaryQ21x HTTP/1.1\n"
         "14  10.0.0.7 -> 10.0.0.2  Syslog  <189>sshd: user typed password CanaryQ22x at login prompt\n",
         {"CanaryQ18x", "CanaryQ19x", "CanaryQ20x", "CanaryQ21x", "CanaryQ22x"},
         {"user=ops", "sshd: user typed password ["}},
    };
    return table;
}

std::string joined(std::string_view raw) {
    std::string out(raw);
    std::erase(out, '\f');
    return out;
}

// What the model is sent, and what the conversation hands on to the events
// and the history: the result as the gate recorded it.
std::pair<std::string, std::string> through_the_conversation(const Case& c) {
    agent::Conversation conversation(nullptr, nullptr, std::make_shared<redact::SharedConversationRedactor>(),
                                     {});
    const std::string text = joined(c.raw);
    agent::ToolOutcome handed;
    switch (c.kind) {
        case Kind::terminal:
            handed = agent::tool_result::ReadScrollback{text, false, std::nullopt};
            break;
        case Kind::api:
            handed = agent::tool_result::ProposeApiCall{text, true};
            break;
        case Kind::capture:
            handed = agent::tool_result::QueryCapture{text, std::nullopt, false};
            break;
    }
    const auto& recorded = conversation.record_tool_result("t1", handed);
    std::string model;
    for (const auto& m : conversation.to_llm_messages())
        if (const auto* r = std::get_if<agent::llm::message::ToolResult>(&m)) model += r->content;
    return {model, agent::write_tool_result(std::get<agent::ToolResult>(recorded))};
}

std::string history_file(const fs::path& folder, const std::string& output) {
    const std::string id = "0b7c1f0e-3f5a-4c43-9d3e-4b8f5d2a9e11";
    std::vector<chat::ChatMessage> messages{
        chat::chat_message::ToolUse{"t1", "read_scrollback", nullptr, output, false}};
    EXPECT_THAT(chat::persist_chat(folder, id, "m", messages), corvane::testing::Succeeds());
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder)) all += corvane::testing::read_file(entry.path());
    return all;
}

std::string session_log(std::string_view raw) {
    LogFormatter log(false);
    std::string out;
    std::size_t from = 0;
    while (true) {
        const auto cut = raw.find('\f', from);
        out +=
            log.push(raw.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
        if (cut == std::string_view::npos) break;
        from = cut + 1;
    }
    return out + log.finish();
}

TEST(RedactionSinks, NoCanaryReachesAnySinkAndTheNearMissesStay) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        corvane::testing::TempDir temp;
        const auto [model, recorded] = through_the_conversation(c);
        std::vector<std::pair<std::string_view, std::string>> sinks{
            {"model request", model},
            {"interface events", recorded},
            {"history file", history_file(temp.path() / "chats", recorded)},
        };
        if (c.kind == Kind::terminal) {
            // The history keeps what the user saw, raw, too.
            sinks.emplace_back("history file (raw)", history_file(temp.path() / "raw", joined(c.raw)));
            sinks.emplace_back("saved output", redact::RedactionFilter::standard().redact(joined(c.raw)));
            auto exported = export_bytes(joined(c.raw), ExportEncryption{});
            ASSERT_TRUE(exported.has_value());
            sinks.emplace_back("export", *exported);
            sinks.emplace_back("session log", session_log(c.raw));
        }
        for (const auto& [sink, text] : sinks) {
            for (auto canary : c.canaries) EXPECT_THAT(text, Not(HasSubstr(canary))) << sink;
            for (auto kept : c.kept) EXPECT_THAT(text, HasSubstr(kept)) << sink;
            const bool agent_side =
                sink == "model request" || sink == "interface events" || sink == "history file";
            if (!(c.gone_when_shown && agent_side)) {
                EXPECT_THAT(text, HasSubstr("[REDACTED:")) << sink;
            }
        }
    }
}

// The terminal's own sequences stay in what is stored as it came (a log and
// an export keep their colours); the agent reads the text as shown.
TEST(RedactionSinks, StoredTextKeepsItsSequencesAndTheAgentReadsTheShownText) {
    const std::string raw = "snmp-server \x1b[01;31m\x1b[Kcommunity\x1b[m\x1b[K CanaryGr07x RO\r\n";
    EXPECT_EQ(redact::RedactionFilter::standard().redact(raw),
              "snmp-server \x1b[01;31m\x1b[Kcommunity\x1b[m\x1b[K [REDACTED:snmp-community] RO\r\n");
    redact::ConversationRedactor redactor;
    EXPECT_EQ(redactor.redact(raw), "snmp-server community [REDACTED:snmp-community#1] RO\n");
}

// The values the program holds are redacted by value, in every encoding,
// whatever stands around them.
TEST(RedactionSinks, KnownValuesAreRedactedInEveryEncoding) {
    auto& known = redact::KnownSecrets::process();
    known.clear();
    known.remember("known-password", "Tr0ub4dor&3 x\"y", std::string_view("ops"));
    known.remember("known-token", "Cook1eVal");
    struct ValueForm {
        std::string_view name;
        std::string text;
    };
    const std::vector<ValueForm> forms{
        {"plain", "motd: Tr0ub4dor&3 x\"y was typed"},
        {"json", R"({"note":"Tr0ub4dor&3 x\"y"})"},
        {"url", "GET /login?p=Tr0ub4dor%263%20x%22y HTTP/1.1"},
        {"form", "p=Tr0ub4dor%263+x%22y"},
        {"basic", "Authorization: Basic " + redact::base64_of("ops:Tr0ub4dor&3 x\"y")},
        {"cookie", "Cookie: session=Cook1eVal"},
    };
    redact::ConversationRedactor redactor;
    for (const auto& f : forms) {
        for (const std::string& out : {redact::RedactionFilter::standard().redact(f.text),
                                       redactor.redact(f.text), redactor.redact_json(f.text)}) {
            EXPECT_THAT(out, Not(HasSubstr("Tr0ub4dor"))) << f.name;
            EXPECT_THAT(out, Not(HasSubstr("Cook1eVal"))) << f.name;
            EXPECT_THAT(out, Not(HasSubstr(redact::base64_of("ops:Tr0ub4dor&3 x\"y")))) << f.name;
        }
    }
    // A short value is taken only as a whole word.
    known.remember("known-password", "ab1");
    EXPECT_EQ(redact::RedactionFilter::standard().redact("tab1 ab1 xab1"),
              "tab1 [REDACTED:known-password] xab1");
    known.clear();
}

// The user's own login header, which the program replays, and a cookie a
// login obtained are values the program holds: an endpoint that echoes
// them, or a device that prints them, shows them to no sink. A short cookie
// ("lang=enGB1") is no secret and stays.
TEST(RedactionSinks, LoginValuesTheProgramHoldsReachNoSink) {
    auto& known = redact::KnownSecrets::process();
    known.clear();
    api_sessions::ApiSessionState sessions;
    sessions.open("ctrl", "Controller", core::inventory::Vendor());
    sessions.set_session_auth("ctrl", "https://10.0.0.1", "Cookie",
                              core::SecretString(std::string_view("unifises=ReplayCk23xyz; lang=enGB1")));
    known.remember_header("Set-Cookie", "TOKEN=LoginJwt24abcdef; Path=/; HttpOnly");
    known.remember_header("Authorization", "Bearer HeldTok25abcdef");
    const std::string echoed = R"({"echo":{"sid":"ReplayCk23xyz","t":"LoginJwt24abcdef"},"lang":"enGB1"})"
                               "\nmotd: ReplayCk23xyz LoginJwt24abcdef HeldTok25abcdef\n";
    redact::ConversationRedactor redactor;
    corvane::testing::TempDir temp;
    std::vector<std::pair<std::string_view, std::string>> sinks;
    sinks.emplace_back("model (api)", redactor.redact_json(echoed));
    sinks.emplace_back("model (terminal)", redactor.redact(echoed));
    sinks.emplace_back("saved output", redact::RedactionFilter::standard().redact(echoed));
    sinks.emplace_back("session log", session_log(echoed));
    sinks.emplace_back("history file", history_file(temp.path() / "chats", echoed));
    for (const auto& [sink, text] : sinks) {
        for (auto canary : {"ReplayCk23xyz", "LoginJwt24abcdef", "HeldTok25abcdef"})
            EXPECT_THAT(text, Not(HasSubstr(canary))) << sink;
        EXPECT_THAT(text, HasSubstr("enGB1")) << sink;
    }
    known.clear();
}

}  // namespace sinks_test
}  // namespace corvane::app
