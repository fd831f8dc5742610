/*
 * Checks the local-model settings from three sides: resolving them from the environment, the file
 * and the defaults; validating and storing new ones; and reading an endpoint from JSON. Resolving
 * is lenient, replacing a bad value with a fallback and skipping a bad endpoint, while the setter,
 * the endpoint check and the JSON reader refuse bad input with an exact message. Several tests
 * walk a table of cases and print the row's label or value on failure, so that the failing row can
 * be found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/config_file.hpp"
#include "app/settings/local_models.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::settings {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using testing::SettingsTest;

class LocalModelsTest : public SettingsTest {};

// The resolver puts this text after a prefix in its warning; the setter returns it unchanged as
// its error.
const std::string non_loopback_192 =
    "refusing non-loopback Ollama base URL `http://192.168.1.10:11434` — the built-in Ollama integration is "
    "loopback-only (add a custom endpoint for a remote server)";

TEST_F(LocalModelsTest, ResolveFallsBackWithOneWarning) {
    // The defaults below are the results expected when nothing is configured, so a case names just
    // what it changes. Designated initialisers must keep the order of these fields.
    struct Case {
        const char* label = "";
        std::optional<std::string> file = {};
        std::optional<std::string> env_url = {};
        std::optional<std::string> env_ceiling = {};
        std::string base_url = "http://127.0.0.1:11434";
        std::uint32_t num_ctx = 16384;
        std::string keep_alive = "15m";
        std::uint32_t ceiling = 4096;
        bool env_override = false;
        std::optional<std::string> warning = {};
        bool enabled = false;
    };
    // A value of the wrong type, or one that does not fit 32 unsigned bits such as -1 or
    // 5000000000, counts as absent and gives no warning; 300000 fits but exceeds 262144, so it is
    // named in one. A blank URL variable counts as unset, while a refused one still sets
    // `env_override`. A ceiling that is not a number falls back to the file's 2048, but 100000
    // parses, fails the range and ends at the default 4096. 4294967296 is one past the 32-bit
    // maximum and so is not a number.
    const Case cases[] = {
        {.label = "no file"},
        {.label = "malformed file", .file = "[local_models\n"},
        {.label = "section not a table", .file = "local_models = 3\n"},
        {.label = "all set",
         .file = "[local_models]\nenabled = true\nbase_url = \" http://localhost:8080 \"\nnum_ctx = 8192\n"
                 "keep_alive = \" 1h \"\nturn_token_ceiling = 2048\n",
         .base_url = "http://localhost:8080",
         .num_ctx = 8192,
         .keep_alive = "1h",
         .ceiling = 2048,
         .enabled = true},
        {.label = "num_ctx out of range",
         .file = "[local_models]\nnum_ctx = 300000\n",
         .warning = "ignoring configured num_ctx 300000 (allowed 1024–262144)"},
        {.label = "num_ctx as string", .file = "[local_models]\nnum_ctx = \"8192\"\n"},
        {.label = "num_ctx negative", .file = "[local_models]\nnum_ctx = -1\n"},
        {.label = "num_ctx beyond 32 bits", .file = "[local_models]\nnum_ctx = 5000000000\n"},
        {.label = "enabled as string", .file = "[local_models]\nenabled = \"true\"\n"},
        {.label = "private address",
         .file = "[local_models]\nbase_url = \"http://192.168.1.10:11434\"\n",
         .warning = "ignoring configured local-models URL: " + non_loopback_192},
        {.label = "only the first warning",
         .file =
             "[local_models]\nbase_url = \"http://192.168.1.10:11434\"\nnum_ctx = 100\nkeep_alive = \"1d\"\n",
         .warning = "ignoring configured local-models URL: " + non_loopback_192},
        {.label = "bad keep_alive",
         .file = "[local_models]\nkeep_alive = \" 5M \"\n",
         .warning = "ignoring configured keep_alive `5M`"},
        {.label = "env URL trimmed",
         .env_url = "  http://127.0.0.2:9000  ",
         .base_url = "http://127.0.0.2:9000",
         .env_override = true},
        {.label = "env URL blank",
         .file = "[local_models]\nbase_url = \"http://[::1]:1\"\n",
         .env_url = "   ",
         .base_url = "http://[::1]:1"},
        {.label = "env URL refused",
         .env_url = "http://192.168.1.10:11434",
         .env_override = true,
         .warning = "ignoring configured local-models URL: " + non_loopback_192},
        {.label = "ceiling not a number",
         .file = "[local_models]\nturn_token_ceiling = 2048\n",
         .env_ceiling = " abc ",
         .ceiling = 2048,
         .warning = "ignoring CORVANE_TURN_TOKEN_CEILING `abc` (not a number)"},
        {.label = "ceiling out of range does not fall back to the file",
         .file = "[local_models]\nturn_token_ceiling = 2048\n",
         .env_ceiling = "100000",
         .warning = "ignoring configured turn_token_ceiling 100000 (allowed 256–32768)"},
        {.label = "ceiling with plus", .env_ceiling = "+512", .ceiling = 512},
        {.label = "lone plus",
         .env_ceiling = "+",
         .warning = "ignoring CORVANE_TURN_TOKEN_CEILING `+` (not a number)"},
        {.label = "negative ceiling",
         .env_ceiling = "-5",
         .warning = "ignoring CORVANE_TURN_TOKEN_CEILING `-5` (not a number)"},
        {.label = "ceiling overflow",
         .env_ceiling = "4294967296",
         .warning = "ignoring CORVANE_TURN_TOKEN_CEILING `4294967296` (not a number)"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Cases without `file` must find none; the error code keeps a failed removal from
        // throwing.
        std::filesystem::remove(config, ec);
        if (c.file) write_config(*c.file);
        // Clears what the previous case set, or its values would override this case's file.
        env.unset("CORVANE_LOCAL_MODELS_URL");
        env.unset("CORVANE_TURN_TOKEN_CEILING");
        if (c.env_url) env.set("CORVANE_LOCAL_MODELS_URL", *c.env_url);
        if (c.env_ceiling) env.set("CORVANE_TURN_TOKEN_CEILING", *c.env_ceiling);
        const auto r = resolve_local_models();
        EXPECT_EQ(r.enabled, c.enabled) << c.label;
        EXPECT_EQ(r.base_url, c.base_url) << c.label;
        EXPECT_EQ(r.num_ctx, c.num_ctx) << c.label;
        EXPECT_EQ(r.keep_alive, c.keep_alive) << c.label;
        EXPECT_EQ(r.turn_token_ceiling, c.ceiling) << c.label;
        EXPECT_EQ(r.env_override, c.env_override) << c.label;
        EXPECT_EQ(r.warning, c.warning) << c.label;
    }
}

TEST(KeepAlive, Forms) {
    // Valid are a bare `-1` or `0`, or digits followed by one of s, m or h; outer spaces are
    // trimmed and leading zeros allowed.
    for (std::string_view ok : {"-1", "0", "30s", "15m", "1h", "0s", "007m", "  5m  "})
        EXPECT_TRUE(keep_alive_is_valid(ok)) << ok;
    // Units must be lower case, and neither a sign nor a fraction may go with one; `1d` fails
    // because days are not offered.
    for (std::string_view bad : {"", "m", "-5m", "5M", "1.5h", "5 m", "1d", "-0", "+5m", "5mm", "s5"})
        EXPECT_FALSE(keep_alive_is_valid(bad)) << bad;
}

TEST(ValidateEndpoint, ChecksInOrder) {
    // Valid in every field, so an error in a case below comes from what that case changes.
    const LocalEndpoint good{"lab-1", "Lab box", LocalEndpointKind::openai_compat,
                             "https://llm.example.com/v1", 8192};
    const std::string id_text = "endpoint id must be 1–32 chars of a-z, 0-9, or '-' (starting alphanumeric)";
    const std::string name_text = "endpoint name must be 1–64 characters";
    const std::string ctx_text = "context_length must be between 1024 and 2097152";
    struct Case {
        const char* label;
        LocalEndpoint e;
        std::optional<std::string> error;
    };
    auto with = [&](auto change) {
        LocalEndpoint e = good;
        change(e);
        return e;
    };
    const Case cases[] = {
        {"good", good, std::nullopt},
        {"id a-b", with([](auto& e) { e.id = "a-b"; }), std::nullopt},
        {"id 0", with([](auto& e) { e.id = "0"; }), std::nullopt},
        {"empty id", with([](auto& e) { e.id = ""; }), id_text},
        {"leading dash", with([](auto& e) { e.id = "-a"; }), id_text},
        {"capital", with([](auto& e) { e.id = "Lab"; }), id_text},
        {"33 chars", with([](auto& e) { e.id = std::string(33, 'a'); }), id_text},
        {"32 chars", with([](auto& e) { e.id = std::string(32, 'a'); }), std::nullopt},
        {"blank name", with([](auto& e) { e.name = "   "; }), name_text},
        {"64 non-ASCII characters", with([](auto& e) {
             // 64 times a two-byte letter is 128 bytes, plus a space at each end: it passes only
             // if characters are counted, not bytes, and after trimming.
             e.name = " " + [] {
                 std::string s;
                 for (int i = 0; i < 64; ++i) s += "é";
                 return s;
             }() + " ";
         }),
         std::nullopt},
        {"65 characters", with([](auto& e) { e.name = std::string(65, 'x'); }), name_text},
        {"plain http remote", with([](auto& e) { e.base_url = "http://10.0.0.5:8000"; }),
         "refusing plain-HTTP endpoint `http://10.0.0.5:8000` on a non-loopback host — device output would "
         "cross "
         "the network unencrypted; use https (the OS trust store, including enterprise CAs, is honored)"},
        {"plain http loopback", with([](auto& e) { e.base_url = "http://127.0.0.1:8000"; }), std::nullopt},
        {"context 1023", with([](auto& e) { e.context_length = 1023; }), ctx_text},
        {"context 2097153", with([](auto& e) { e.context_length = 2097153; }), ctx_text},
        {"context 2097152", with([](auto& e) { e.context_length = 2097152; }), std::nullopt},
        {"id checked before context", with([](auto& e) {
             // Both fields are wrong, and the id must be the one reported.
             e.id = "";
             e.context_length = 1;
         }),
         id_text},
    };
    for (const auto& c : cases) {
        auto r = validate_endpoint(c.e);
        if (c.error)
            EXPECT_THAT(r, FailsWith(*c.error)) << c.label;
        else
            EXPECT_THAT(r, Succeeds()) << c.label;
    }
}

// Builds one entry that passes the endpoint check if the id does. `extra` lands in the same table,
// after the last key, so it must hold complete lines.
std::string endpoint_toml(std::string id, std::string extra = "") {
    return "[[local_models.endpoints]]\nid = \"" + id +
           "\"\nname = \"N\"\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:1\"\ncontext_length = 4096\n" +
           extra;
}

TEST_F(LocalModelsTest, EndpointListSkipsBadEntriesAndStopsAtEight) {
    // Three entries that must be skipped come first: an unknown kind, a missing URL and an id with
    // capitals and a space. They must not use up places in the limit of eight; if they and the
    // repeated `e0` did, the list would end at `e3`.
    std::string file = "[local_models]\nenabled = true\n";
    file +=
        "[[local_models.endpoints]]\nid = \"bad-kind\"\nname = \"N\"\nkind = \"llama\"\nbase_url = "
        "\"https://x\"\ncontext_length = 4096\n";
    file +=
        "[[local_models.endpoints]]\nid = \"missing-url\"\nname = \"N\"\nkind = \"ollama\"\ncontext_length = "
        "4096\n";
    file +=
        "[[local_models.endpoints]]\nid = \"Bad Id\"\nname = \"N\"\nkind = \"ollama\"\nbase_url = "
        "\"https://x\"\ncontext_length = 4096\n";
    file += endpoint_toml("e0", "unknown = \"ignored\"\n");
    file += endpoint_toml("e0");  // repeated id: the first wins
    // With `e0` this makes ten valid ids, so `e8` and `e9` fall beyond the limit.
    for (int i = 1; i < 10; ++i) file += endpoint_toml("e" + std::to_string(i));
    write_config(file);
    auto list = resolve_local_endpoints();
    ASSERT_EQ(list.size(), 8u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, "e" + std::to_string(i));
}

// The list is stored as an array of tables; writing none takes the key out instead of leaving an
// empty array, and `enabled` beside it stays.
TEST_F(LocalModelsTest, WritingAnEmptyListRemovesTheKeyAndKeepsTheSection) {
    write_config("# gone after the write\n[local_models]\nenabled = true\n" + endpoint_toml("a"));
    ASSERT_TRUE(write_local_endpoints({}).has_value());
    EXPECT_EQ(config_text(), "[local_models]\nenabled = true\n");
}

TEST_F(LocalModelsTest, SetSettingsChecksBeforeWriting) {
    write_config("[local_models]\nturn_token_ceiling = 1000\n");
    // Each refused call must leave this text unchanged, so no field may be written before all are
    // checked.
    const std::string before = config_text();
    struct Case {
        const char* label;
        std::optional<std::string> url;
        std::uint32_t num_ctx;
        std::string keep_alive;
        std::string error;
    };
    // 1023 and 262145 lie one outside the range. In the last case all three values are bad, and
    // the URL's message shows that it is checked first.
    const Case cases[] = {
        {"num_ctx too small", std::nullopt, 1023, "15m", "num_ctx must be between 1024 and 262144"},
        {"num_ctx too large", std::nullopt, 262145, "15m", "num_ctx must be between 1024 and 262144"},
        {"keep_alive", std::nullopt, 4096, "5M", "keep_alive must look like 30s / 15m / 1h, or 0 / -1"},
        {"URL first", "http://192.168.1.10:11434", 1, "bad", non_loopback_192},
    };
    for (const auto& c : cases) {
        auto r = run(set_local_models_settings(true, c.url, c.num_ctx, c.keep_alive));
        EXPECT_THAT(r, FailsWith(c.error)) << c.label;
        EXPECT_EQ(config_text(), before) << c.label;
    }

    // A blank URL is stored as the default loopback address, 262144 is accepted as the upper
    // limit, and the spaces around `30s` are trimmed. The ceiling is not an argument, so its 1000
    // has to survive.
    ASSERT_TRUE(run(set_local_models_settings(true, std::string("   "), 262144, " 30s ")).has_value());
    EXPECT_EQ(config_text(),
              "[local_models]\nbase_url = \"http://127.0.0.1:11434\"\nenabled = true\nkeep_alive = \"30s\"\n"
              "num_ctx = 262144\nturn_token_ceiling = 1000\n");
}

TEST(LocalEndpointArgument, ReadsTheFiveFields) {
    using json = JsonInput;
    // The unknown `extra` field must be passed over without an error.
    auto ok = LocalEndpoint::read_json(json{{"id", "a"},
                                            {"name", "A"},
                                            {"kind", "openai_compat"},
                                            {"base_url", "https://x"},
                                            {"context_length", 4096},
                                            {"extra", true}});
    ASSERT_THAT(ok, Succeeds());
    EXPECT_EQ(*ok, (LocalEndpoint{"a", "A", LocalEndpointKind::openai_compat, "https://x", 4096}));
    EXPECT_EQ(Json(*ok).at("kind"), "openai_compat");

    struct Case {
        json value;
        std::string error;
    };
    // The kind is case-sensitive, so `Ollama` is refused. -1 is reported and not wrapped round to
    // 4294967295. Messages quote a wrong integer but just say `string` for text, and the last case
    // is no object at all.
    const Case cases[] = {
        {json{{"id", "a"}, {"name", "A"}, {"kind", "ollama"}, {"base_url", "u"}},
         "missing field `context_length`"},
        {json{{"id", "a"}, {"name", "A"}, {"kind", "Ollama"}, {"base_url", "u"}, {"context_length", 1}},
         "invalid value: string, expected `ollama` or `openai_compat`"},
        {json{{"id", 5}, {"name", "A"}, {"kind", "ollama"}, {"base_url", "u"}, {"context_length", 1}},
         "invalid type: integer `5`, expected a string"},
        {json{{"id", "a"}, {"name", "A"}, {"kind", "ollama"}, {"base_url", "u"}, {"context_length", -1}},
         "invalid value: integer `-1`, expected u32"},
        {json("a"), "invalid type: string, expected struct LocalEndpoint"},
    };
    for (const auto& c : cases) EXPECT_THAT(LocalEndpoint::read_json(c.value), FailsWith(c.error)) << c.value;
}

}  // namespace
}  // namespace corvane::app::settings
