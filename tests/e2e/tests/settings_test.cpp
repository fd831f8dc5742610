/*
 * Runs corvane-ipc end to end through its settings commands and checks both the replies and the
 * files left on disk. The fixture points the program at a temporary home through environment
 * variables and holds at most one driver at a time. The tests cover round trips, variables that
 * override the file, refusals that must leave the file untouched, export and import of the
 * settings bundle, and setters racing each other. Config files are read straight from disk as well
 * as through getters, so a value that was accepted but not saved, or saved twice, shows up.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
namespace fs = std::filesystem;
using ::testing::StartsWith;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Callers end their needles with a newline so that a longer value cannot match:
// "num_ctx = 2048\n" is not found in a line that says 20480.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

using corvane::testing::mode_of;

// A corvane-ipc whose config.toml and per-user folders live in a temporary
// folder; every settings variable is blank, which counts as unset.
class SettingsE2E : public ::testing::Test {
protected:
    // Each call replaces the driver held by the fixture. Because optional::emplace destroys the
    // old value before it builds the new one, two instances never work on the same config file,
    // and a reference returned by an earlier call is dangling afterwards. The temporary folder
    // stays, so the second driver sees what the first one wrote.
    IpcDriver& driver(std::vector<std::pair<std::string, std::string>> extra = {}) {
        // The home and XDG folders point into the temporary folder as well, so default paths that
        // the program works out for itself land there; the default chat folder checked further
        // down depends on this.
        std::vector<std::pair<std::string, std::string>> env = {
            {"CORVANE_CONFIG", config.string()},
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
        };
        // Naming each variable with a blank value fixes it whatever the shell that runs the tests
        // has exported. A new settings variable that can change a result here belongs in this
        // list.
        for (const char* v :
             {"CORVANE_STRICT_TLS", "CORVANE_FILES_ENABLED", "CORVANE_TERMINAL_ENABLED",
              "CORVANE_PCAP_ENABLED", "CORVANE_PCAP_AGENT_ACCESS", "CORVANE_PCAP_DIR", "CORVANE_LOG_TO_FILE",
              "CORVANE_AGENT_CHAT_PERSIST_HISTORY", "CORVANE_AGENT_CHAT_HISTORY_DIR",
              "CORVANE_AGENT_CHAT_SAVE_TO_FILE", "CORVANE_AGENT_CHAT_SAVE_DIR", "CORVANE_USER_POLICIES",
              "CORVANE_LOCAL_MODELS_URL", "CORVANE_TURN_TOKEN_CEILING"})
            env.emplace_back(v, "");
        // An extra pair replaces the default of the same name instead of following it, so no name
        // appears twice and the outcome does not hang on which duplicate would win. Passing
        // CORVANE_PCAP_ENABLED as "0", for example, first drops the blank entry.
        for (auto& e : extra) {
            std::erase_if(env, [&](const auto& base) { return base.first == e.first; });
            env.push_back(std::move(e));
        }
        m_driver.emplace(std::move(env));
        return *m_driver;
    }

    // A custom endpoint that the upsert command accepts as long as the id is valid. Only the id
    // and the name derived from it vary, so upserting the same id again with one field changed
    // shows whether an entry is replaced or added.
    static Json endpoint(const std::string& id) {
        return {{"id", id},
                {"name", "Endpoint " + id},
                {"kind", "ollama"},
                {"base_url", "http://127.0.0.1:11434"},
                {"context_length", 8192}};
    }

    // Declaration order matters here: dir is built from temp and config from dir, and members are
    // initialised from top to bottom.
    corvane::testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path config = dir / "config.toml";

private:
    // Declared last so that it is destroyed first: the driver is gone before the temporary folder
    // is cleaned up.
    std::optional<IpcDriver> m_driver;
};

// Each setter is followed by its getter, and the file is inspected once at the end, so a later
// setter that dropped an earlier table would be noticed there.
TEST_F(SettingsE2E, SettersAndGettersRoundTrip) {
    auto& d = driver();
    const std::string logs = (dir / "logs").string(), chats = (dir / "chats").string(),
                      snippets = (dir / "snippets").string(), caps = (dir / "caps").string();

    // A setter with nothing to report answers with null, which is what the Json(nullptr)
    // comparisons check. ASSERT is used because the getter after it would say nothing useful if
    // the write had failed.
    ASSERT_EQ(d.call("set_strict_tls", {{"enabled", true}}), Json(nullptr));
    // The whole object is compared, so a field added to or removed from the reply fails the test
    // too.
    EXPECT_EQ(d.call("get_network_settings"), (Json{{"strict_tls", true}, {"env_override", false}}));
    ASSERT_EQ(d.call("set_strict_tls", {{"enabled", false}}), Json(nullptr));
    EXPECT_EQ(d.call("get_network_settings")->at("strict_tls"), false);

    // The blanks around the folder are deliberate: the getter below must return the path without
    // them.
    ASSERT_EQ(d.call("set_developer_settings",
                     {{"logToFile", true}, {"logDir", " " + logs + " "}, {"logLevel", "verbose"}}),
              Json(nullptr));
    // The chosen level comes back as "verbose" although the reply also says that verbose is not
    // available and that the highest level is "info". The stored wish is therefore reported apart
    // from what this build can do.
    EXPECT_EQ(d.call("developer_settings"), (Json{{"log_to_file", true},
                                                  {"log_dir", logs},
                                                  {"log_level", "verbose"},
                                                  {"max_level", "info"},
                                                  {"verbose_available", false}}));
    // Nothing in the test made this folder, so it exists only because the program created it.
    EXPECT_TRUE(fs::is_directory(logs));

    ASSERT_EQ(
        d.call(
            "set_agent_chat_settings",
            {{"persistHistory", true}, {"historyDir", chats}, {"saveToFile", true}, {"saveDir", snippets}}),
        Json(nullptr));
    // The reply carries each folder twice: the one in effect and the one configured. They are
    // equal here because a folder was given; the next step shows them apart.
    EXPECT_EQ(d.call("get_agent_chat_settings"), (Json{{"persist_history", true},
                                                       {"history_dir", chats},
                                                       {"history_dir_configured", chats},
                                                       {"history_dir_error", nullptr},
                                                       {"persist_history_env_override", false},
                                                       {"history_dir_env_override", false},
                                                       {"save_to_file", true},
                                                       {"save_dir", snippets},
                                                       {"save_dir_configured", snippets},
                                                       {"save_dir_error", nullptr},
                                                       {"save_to_file_env_override", false},
                                                       {"save_dir_env_override", false}}));
    // Without folders the defaults under the data folder come back.
    ASSERT_EQ(d.call("set_agent_chat_settings", {{"persistHistory", false}, {"saveToFile", false}}),
              Json(nullptr));
    // Leaving the folders out of the call clears them instead of keeping the previous values: the
    // configured folder turns null while the folder in effect falls back to the default below
    // XDG_DATA_HOME.
    auto chat = *d.call("get_agent_chat_settings");
    EXPECT_EQ(chat["history_dir"], (dir / "xdg-data" / "Corvane" / "chats").string());
    EXPECT_EQ(chat["history_dir_configured"], nullptr);

    ASSERT_EQ(d.call("set_pcap_dir", {{"dir", caps}}), Json(nullptr));
    EXPECT_EQ(d.call("pcap_configured_dir"), Json(caps));
    // An explicit null removes the configured folder, which the getter then reports as null and
    // not as an empty string.
    ASSERT_EQ(d.call("set_pcap_dir", {{"dir", nullptr}}), Json(nullptr));
    EXPECT_EQ(d.call("pcap_configured_dir"), Json(nullptr));

    // Blanks around the base URL are trimmed like those around the folders, and the loopback host
    // is accepted with a port of the caller's choice.
    ASSERT_EQ(d.call("set_local_models_settings", {{"enabled", true},
                                                   {"baseUrl", " http://localhost:11500 "},
                                                   {"numCtx", 32768},
                                                   {"keepAlive", "1h"}}),
              Json(nullptr));
    EXPECT_EQ(d.call("get_local_models_settings"), (Json{{"enabled", true},
                                                         {"base_url", "http://localhost:11500"},
                                                         {"num_ctx", 32768},
                                                         {"keep_alive", "1h"},
                                                         {"env_override", false},
                                                         {"warning", nullptr}}));

    ASSERT_EQ(d.call("set_user_policies_dir", {{"dir", " /etc/corvane/policies "}}), Json(nullptr));
    ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("lab")}}), Json(nullptr));

    // Everything the setters wrote is in the file, and only the owner may read it.
    const std::string text = read_file(config);
    // The needle spans the table header and the key below it, so this also proves that user_dir is
    // the first key under [policy], with its blanks trimmed.
    EXPECT_EQ(count_of(text, "[policy]\nuser_dir = \"/etc/corvane/policies\"\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[[local_models.endpoints]]\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "id = \"lab\"\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "log_level = \"verbose\"\n"), 1u) << text;
    // The comparison is exact: a mode of 0640 or 0644 fails, and so does a stricter 0400.
    EXPECT_EQ(mode_of(config), 0600u);
}

// Two drivers run over the same file, first with blank variables and then with some of them set,
// so the difference in the answers comes from the environment alone.
TEST_F(SettingsE2E, FeatureSwitchesFollowTheFileAndTheEnvironment) {
    write_file(
        config,
        "[files]\nenabled = false\n[terminal]\nenabled = \"no\"\n[pcap]\nenabled = true\nagent_access = "
        "false\n");
    {
        auto& d = driver();
        EXPECT_EQ(d.call("files_enabled"), Json(false));
        // With a value of the wrong type the switch falls back to its default, which is on, rather
        // than reading "no" as off.
        EXPECT_EQ(d.call("terminal_enabled"), Json(true));  // a string is not a boolean
        EXPECT_EQ(d.call("pcap_enabled"), Json(true));
        EXPECT_EQ(d.call("pcap_agent_access_enabled"), Json(false));
    }
    // The variables contradict the file on purpose. " Yes " shows that blanks and letter case are
    // ignored, and "0" must switch off what the file switches on.
    auto& d = driver({{"CORVANE_FILES_ENABLED", " Yes "},
                      {"CORVANE_PCAP_ENABLED", "0"},
                      {"CORVANE_PCAP_AGENT_ACCESS", "1"},
                      {"CORVANE_STRICT_TLS", "1"}});
    EXPECT_EQ(d.call("files_enabled"), Json(true));
    EXPECT_EQ(d.call("pcap_enabled"), Json(false));
    // Agent access stays off although its variable says "1": capture itself is switched off by its
    // own variable here, and the file says false as well.
    EXPECT_EQ(d.call("pcap_agent_access_enabled"), Json(false));
    // The setter writes the file, but the variable still wins.
    ASSERT_EQ(d.call("set_strict_tls", {{"enabled", false}}), Json(nullptr));
    EXPECT_EQ(d.call("get_network_settings"), (Json{{"strict_tls", true}, {"env_override", true}}));
    // Comparing the complete text shows three things at once: tables and keys are written in
    // sorted order with a blank line between tables, the odd string "no" survives unchanged, and
    // none of the values from the environment has leaked into the file.
    EXPECT_EQ(read_file(config),
              "[files]\nenabled = false\n\n[network]\nstrict_tls = false\n\n[pcap]\nagent_access = "
              "false\nenabled = true\n\n[terminal]\nenabled = \"no\"\n");
}

// Each refused command is checked for its exact message and for an unchanged file, so a setter
// must validate all of its arguments before it writes any of them.
TEST_F(SettingsE2E, RefusedValuesLeaveTheFileByteIdentical) {
    auto& d = driver();
    // Eight endpoints fill the list to its limit, which makes "e8" below the ninth. Without this
    // loop that case would be accepted and the test would fail.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(d.call("local_endpoint_upsert", {{"endpoint", endpoint("e" + std::to_string(i))}}),
                  Json(nullptr));
    ASSERT_EQ(d.call("set_pcap_dir", {{"dir", (dir / "caps").string()}}), Json(nullptr));
    // The snapshot is taken once, after the last accepted change; every case is compared with it,
    // so a write that slips through in one case also fails those after it.
    const std::string before = read_file(config);

    // The message shows the newline as a backslash followed by n, so the text of the error itself
    // stays on one line.
    const std::string control =
        "the capture folder contains a control character (\\n), which cannot be used in a "
        "capture command";
    const std::string absolute = "the capture folder must be an absolute path";
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    };
    // The numeric cases sit just outside the allowed range: 1023 is one below 1024 and 262145 is
    // one above 262144. The id "Bad" is sent while the list is already full, yet the expected
    // message is about the id, so the id is checked before the number of endpoints.
    const Case cases[] = {
        {"set_pcap_dir", {{"dir", "captures"}}, absolute},
        {"set_pcap_dir", {{"dir", "/tmp/a\nb"}}, control},
        {"set_developer_settings", {{"logToFile", true}, {"logDir", "logs"}}, absolute},
        {"set_agent_chat_settings",
         {{"persistHistory", true},
          {"historyDir", (dir / "h").string()},
          {"saveToFile", true},
          {"saveDir", "/s\nx"}},
         control},
        {"set_local_models_settings",
         {{"enabled", true}, {"numCtx", 1023}, {"keepAlive", "15m"}},
         "num_ctx must be between 1024 and 262144"},
        {"set_local_models_settings",
         {{"enabled", true}, {"numCtx", 262145}, {"keepAlive", "15m"}},
         "num_ctx must be between 1024 and 262144"},
        {"set_local_models_settings",
         {{"enabled", true}, {"numCtx", 4096}, {"keepAlive", "1d"}},
         "keep_alive must look like 30s / 15m / 1h, or 0 / -1"},
        {"set_local_models_settings",
         {{"enabled", true},
          {"baseUrl", "http://192.168.1.10:11434"},
          {"numCtx", 4096},
          {"keepAlive", "15m"}},
         "refusing non-loopback Ollama base URL `http://192.168.1.10:11434` — the built-in Ollama "
         "integration is "
         "loopback-only (add a custom endpoint for a remote server)"},
        {"local_endpoint_upsert", {{"endpoint", endpoint("e8")}}, "at most 8 custom endpoints are supported"},
        {"local_endpoint_upsert",
         {{"endpoint", endpoint("Bad")}},
         "endpoint id must be 1–32 chars of a-z, 0-9, or '-' (starting alphanumeric)"},
        {"set_pcap_dir",
         {{"dir", 5}},
         "invalid args `dir` for command `set_pcap_dir`: invalid type: integer `5`, expected a string"},
    };
    // The command and its arguments are attached to each check, as the cases share one loop and
    // the line number alone would not tell which one failed.
    for (const auto& c : cases) {
        auto r = d.call(c.cmd, c.args);
        ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args;
        EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args;
        EXPECT_EQ(read_file(config), before) << c.cmd << " " << c.args;
    }
    // Refusal comes before any folder is made, except for a folder already checked.
    EXPECT_FALSE(fs::exists(dir / "captures"));
    // In the agent chat case the history folder is valid and is made before the save folder is
    // refused. A refusal thus protects the settings file but does not take back a folder created
    // on the way.
    EXPECT_TRUE(fs::is_directory(dir / "h"));
}

// Reading and writing treat a broken file differently: a getter answers as if nothing were
// configured, while a setter must refuse, since saving over the file would lose what the user
// typed by hand.
TEST_F(SettingsE2E, MalformedFileIsNeverOverwritten) {
    // The table header lacks its closing bracket, so the file as a whole cannot be parsed even
    // though the line with the folder looks fine.
    const std::string broken = "# hand edited\n[pcap\ndir = \"/x\"\n";
    write_file(config, broken);
    auto& d = driver();
    EXPECT_EQ(d.call("pcap_configured_dir"), Json(nullptr));
    auto r = d.call("set_strict_tls", {{"enabled", true}});
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the rest of the message is the detail of the parse
    // error.
    EXPECT_THAT(r.error(), StartsWith("existing config.toml is malformed: "));
    EXPECT_EQ(read_file(config), broken);
}

// Exports preferences without devices, imports them again, and then feeds the importer a file that
// is too large and one with a newer version.
TEST_F(SettingsE2E, BundleRoundTripAndRefusals) {
    auto& d = driver();
    // The folder "out" does not exist yet, so the export has to create it.
    const fs::path bundle = dir / "out" / "settings.json";
    // The check mark takes three bytes in UTF-8, so a count of characters would not agree with the
    // file size compared below.
    const std::string prefs = R"({"theme":"dark","font":"Fira Code ✓"})";
    auto exported =
        d.call("export_settings_bundle", {{"destination", bundle.string()}, {"preferences", prefs}});
    ASSERT_THAT(exported, Succeeds());
    // The vectors are compared element by element, so the order of the keys matters and not just
    // their presence.
    EXPECT_EQ(keys_of(*exported), (std::vector<std::string>{"bytes_written", "path", "count"}));
    EXPECT_EQ(exported->at("path"), bundle.string());
    EXPECT_EQ(exported->at("count"), 0);
    EXPECT_EQ(exported->at("bytes_written"), fs::file_size(bundle));
    EXPECT_EQ(mode_of(bundle), 0600u);

    auto imported = d.call("import_settings_bundle", {{"path", bundle.string()}});
    ASSERT_THAT(imported, Succeeds());
    EXPECT_EQ(keys_of(*imported),
              (std::vector<std::string>{"version", "exported_at", "preferences", "devices"}));
    EXPECT_EQ(imported->at("version"), 1);
    // The preferences travel as one opaque string and must come back character for character, not
    // as a parsed object.
    EXPECT_EQ(imported->at("preferences"), prefs);
    // No devices were passed to the export, and the import reports that as null rather than as an
    // empty list.
    EXPECT_EQ(imported->at("devices"), nullptr);
    EXPECT_EQ(imported->at("exported_at"), Json::parse(read_file(bundle)).at("exported_at"));

    const fs::path huge = dir / "huge.json", newer = dir / "newer.json";
    {
        std::ofstream out(huge, std::ios::binary);
        const std::string head = R"({"version":1,"exported_at":"t","preferences":")";
        // The filler is sized so that the file is one byte over 8 MiB: the head has 46 bytes, the
        // closing quote and brace have 2, and 8388609 - 46 - 2 leaves 8388561 letters. The text is
        // otherwise a well-formed bundle, so size is the reason for the refusal. The enclosing
        // block closes the stream, which flushes it before the size is checked.
        out << head << std::string(8388609 - head.size() - 2, 'x') << "\"}";
    }
    ASSERT_EQ(fs::file_size(huge), 8388609u);
    EXPECT_EQ(d.call("import_settings_bundle", {{"path", huge.string()}}),
              std::unexpected(std::string("bundle is larger than 8 MB — refusing to parse")));

    // The file is valid JSON with the usual fields, so the version number is what the importer
    // must stop at. The message names both versions to tell the user which side is out of date.
    write_file(newer, R"({"version": 2, "exported_at": "2030-01-01T00:00:00Z", "preferences": null})");
    EXPECT_EQ(
        d.call("import_settings_bundle", {{"path", newer.string()}}),
        std::unexpected(std::string("this bundle was written by a newer Corvane (format v2, this build reads "
                                    "v1). Update Corvane and try again.")));
}

// The export must measure the finished bundle rather than its input, otherwise it would write a
// file that the import then refuses.
TEST_F(SettingsE2E, BundleOverTheImportLimitIsRefusedAndLeavesNoFile) {
    auto& d = driver();
    const fs::path bundle = dir / "out" / "big.json";
    // 40,000 short devices: far below the inventory's 4 MiB, but their quotes
    // are escaped once more inside the bundle.
    Json devices = Json::array();
    // One device takes 207 bytes as compact JSON, or 208 with its comma, so the list comes to
    // 8,320,001 bytes. Each device holds 36 quotes, and escaping them adds 1,440,000 bytes, which
    // makes about 9.76 million and puts the bundle over 8,388,608.
    for (int i = 0; i < 40000; ++i)
        devices.push_back({{"id", fmt::format("sw{:05}", i)},
                           {"host", "10.0.0.1"},
                           {"port", 22},
                           {"vendor", "cisco_ios"},
                           {"group", "lab/a"},
                           {"color", nullptr},
                           {"tags", Json::array({"core"})},
                           {"auth", "lab"},
                           {"syntax_highlighting", nullptr},
                           {"quick_copy_paste", nullptr},
                           {"netbox_id", nullptr},
                           {"jump_via", nullptr}});
    const std::string text = devices.dump();
    // Guards the premise of the test: the device text alone must fit under the limit, so that the
    // escaping is what pushes the bundle over it. Adding a field to the devices above can break
    // this.
    ASSERT_LT(text.size(), 8388608u);
    auto r = d.call("export_settings_bundle",
                    {{"destination", bundle.string()}, {"preferences", "{}"}, {"devices", text}});
    ASSERT_FALSE(r.has_value());
    // Start and end of the message are checked separately because the computed size stands between
    // them.
    EXPECT_THAT(r.error(), StartsWith("the settings bundle would be "));
    EXPECT_THAT(r.error(), ::testing::EndsWith("larger than the 8 MB an import reads — nothing was written"));
    EXPECT_FALSE(fs::exists(bundle));
    // The folder may have been created, but it must then be empty, so a half-written temporary
    // file counts as a failure as well.
    EXPECT_FALSE(fs::exists(bundle.parent_path()) && !fs::is_empty(bundle.parent_path()));
}

// The interface's road for a bundle's devices: they go in through
// import_connections as one edit, so a profile the new machine lacks refuses
// the whole list and corvane.toml keeps every byte.
TEST_F(SettingsE2E, BundleDevicesGoInWholeOrNotAtAll) {
    const fs::path old_inventory = dir / "old" / "corvane.toml", new_inventory = dir / "new" / "corvane.toml";
    // The two devices differ in which optional fields they set, so both given and missing values
    // make the trip. "edge" depends on the profile "ops" and jumps through "core", which is listed
    // before it.
    write_file(old_inventory, R"([auth.lab]
username = "netops"
secret = { backend = "keyring", key = "lab" }

[auth.ops]
username = "ops"
secret = { backend = "keyring", key = "ops" }

[[device]]
id = "core"
host = "192.0.2.1"
vendor = "junos"
auth = "lab"
group = "dc/a"
tags = ["core"]
netbox_id = "7"

[[device]]
id = "edge"
host = "192.0.2.2"
port = 2222
vendor = "cisco_ios"
auth = "ops"
jump_via = "core"
syntax_highlighting = false
)");
    // The new machine knows "lab" but not "ops", so "core" could be added and "edge" could not.
    // The comment on the first line would be lost if the file were parsed and rewritten, which the
    // byte comparison below would reveal.
    const std::string fresh = R"(# the new laptop
[auth.lab]
username = "netops"
secret = { backend = "keyring", key = "lab" }
)";
    write_file(new_inventory, fresh);
    const fs::path bundle = dir / "bundle.json";

    // The old machine: its devices, cut to the bundle's fields as the interface does.
    Json kept = Json::array();
    {
        auto& d = driver({{"CORVANE_INVENTORY", old_inventory.string()}});
        auto listed = d.call("list_devices");
        ASSERT_THAT(listed, Succeeds());
        // Reading with at() throws when a field is absent, so list_devices has to report even
        // unset fields. The fields are copied in the order in which they are named here.
        for (const auto& dev : *listed) {
            Json one = Json::object();
            for (const char* k : {"id", "host", "port", "vendor", "group", "color", "tags", "auth",
                                  "syntax_highlighting", "quick_copy_paste", "netbox_id", "jump_via"})
                one[k] = dev.at(k);
            kept.push_back(one);
        }
        // The device list is passed as JSON text inside a string, hence the dump() here and the
        // second parse after the import.
        ASSERT_THAT(d.call("export_settings_bundle", {{"destination", bundle.string()},
                                                      {"preferences", R"({"themeId":"nord"})"},
                                                      {"devices", kept.dump()}}),
                    Succeeds());
    }

    // This replaces the driver of the old machine with one that sees only the new inventory; the
    // bundle file is the one thing carried over.
    auto& d = driver({{"CORVANE_INVENTORY", new_inventory.string()}});
    auto imported = d.call("import_settings_bundle", {{"path", bundle.string()}});
    ASSERT_THAT(imported, Succeeds());
    const Json devices = Json::parse(imported->at("devices").get<std::string>());
    ASSERT_EQ(devices, kept);
    // "core" comes first in the list and is valid by itself. It must still not be added, which the
    // unchanged file and the empty device list confirm.
    EXPECT_EQ(d.call("import_connections", {{"devices", devices}}),
              std::unexpected(std::string("device 'edge' references unknown auth profile 'ops'")));
    EXPECT_EQ(read_file(new_inventory), fresh);
    EXPECT_EQ(d.call("list_devices")->size(), 0u);

    // With the profile in place the same list goes in whole.
    ASSERT_THAT(
        d.call("add_auth_profile",
               {{"name", "ops"},
                {"input", {{"username", "ops"}, {"secret", {{"backend", "keyring"}, {"key", "ops"}}}}}}),
        Succeeds());
    EXPECT_EQ(d.call("import_connections", {{"devices", devices}}), Json::parse(R"({"added":2})"));
    auto now = d.call("list_devices");
    ASSERT_THAT(now, Succeeds());
    ASSERT_EQ(now->size(), 2u);
    // Only the bundle's fields are compared, as the listing may hold others. Using the same index
    // on both sides also checks that the import kept the order of the devices.
    for (std::size_t i = 0; i < 2; ++i)
        for (auto& [k, v] : kept[i].items()) EXPECT_EQ(now->at(i).at(k), v) << k;
}

// Setters of different keys sent all at once, synchronous and asynchronous
// mixed, for several rounds: every change must be in the file afterwards.
TEST_F(SettingsE2E, ConcurrentSettersAllSurvive) {
    // A setter that reads the file, changes one key and writes it back loses a neighbour's change
    // if another does the same in between. Sending the whole batch before waiting for any reply
    // gives such overlaps a chance to happen.
    auto& d = driver();
    // The values depend on the round, so a leftover from the round before cannot pass for a fresh
    // write. In round 1, for example, the file must show a context length of 4097, num_ctx 2049,
    // strict_tls false and save_to_file true.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<std::string, Json>> calls;
        for (int i = 0; i < 8; ++i) {
            Json e = endpoint("e" + std::to_string(i));
            e["context_length"] = 4096 + round;
            calls.emplace_back("local_endpoint_upsert", Json{{"endpoint", e}});
        }
        calls.emplace_back("set_strict_tls", Json{{"enabled", round % 2 == 0}});
        calls.emplace_back("set_user_policies_dir", Json{{"dir", fmt::format("/policies/{}", round)}});
        calls.emplace_back("set_local_models_settings",
                           Json{{"enabled", true}, {"numCtx", 2048 + round}, {"keepAlive", "30s"}});
        calls.emplace_back("set_pcap_dir", Json{{"dir", (dir / fmt::format("caps{}", round)).string()}});
        calls.emplace_back("set_developer_settings",
                           Json{{"logToFile", true}, {"logLevel", fmt::format("l{}", round)}});
        calls.emplace_back("set_agent_chat_settings",
                           Json{{"persistHistory", true}, {"saveToFile", round == 1}});

        // The ids combine the round and the position, such as "r1-3", so each reply can be matched
        // to its call whatever order the replies arrive in.
        for (std::size_t i = 0; i < calls.size(); ++i)
            d.send_line(Json{
                {"id", fmt::format("r{}-{}", round, i)}, {"cmd", calls[i].first}, {"args", calls[i].second}}
                            .dump());
        // Success is an "ok" that holds null. An error reply has no "ok", so the default "missing"
        // takes its place and the comparison fails with the name of the command. All replies must
        // be in before the file is read.
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(d.wait_reply(fmt::format("r{}-{}", round, i)).value("ok", Json("missing")), nullptr)
                << calls[i].first;

        const std::string text = read_file(config);
        // The count stays at eight in later rounds because an upsert with a known id replaces the
        // entry; appending would give sixteen in round 1.
        EXPECT_EQ(count_of(text, "[[local_models.endpoints]]\n"), 8u) << text;
        EXPECT_EQ(count_of(text, fmt::format("context_length = {}\n", 4096 + round)), 8u) << text;
        // fmt prints a bool as true or false, which is also how TOML spells it.
        EXPECT_EQ(count_of(text, fmt::format("strict_tls = {}\n", round % 2 == 0)), 1u) << text;
        EXPECT_EQ(count_of(text, fmt::format("user_dir = \"/policies/{}\"\n", round)), 1u) << text;
        EXPECT_EQ(count_of(text, fmt::format("num_ctx = {}\n", 2048 + round)), 1u) << text;
        // Other keys also end in "dir", so it is the path unique to this round that ties the match
        // to the capture folder.
        EXPECT_EQ(
            count_of(text, fmt::format("dir = \"{}\"\n", (dir / fmt::format("caps{}", round)).string())), 1u)
            << text;
        EXPECT_EQ(count_of(text, fmt::format("log_level = \"l{}\"\n", round)), 1u) << text;
        EXPECT_EQ(count_of(text, fmt::format("save_to_file = {}\n", round == 1)), 1u) << text;
    }
}

}  // namespace
}  // namespace corvane::e2e
