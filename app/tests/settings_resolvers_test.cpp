/*
 * Checks that settings come out right when environment variables, config.toml and built-in
 * defaults disagree, and that folder settings are trimmed, checked or replaced by a default. The
 * base fixture clears the settings variables and points the home and XDG folders into a temporary
 * directory, so a test starts without a config file and adds just what it needs. Tests then change
 * a variable or rewrite the file between calls to the same resolver. Their expectations hold only
 * if the resolvers read both sources anew at every call. Later steps in a test build on the
 * variables and the file left by earlier ones, so their order matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/settings/config_file.hpp"
#include "app/settings/resolvers.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::settings {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using testing::SettingsTest;
namespace fs = std::filesystem;

class ResolverTest : public SettingsTest {};

TEST_F(ResolverTest, BooleanRuleEnvironmentThenFileThenDefault) {
    // One switch defaults to true and the other to false. With both, a fallback to the default can
    // be told apart from a value that was read as false.
    enum Which { files_enabled, strict_tls };
    struct Case {
        const char* label;
        Which which;
        // No value means the variable is unset, while an empty string means it is set to nothing.
        // Both let the file decide, but they reach the resolver differently.
        std::optional<std::string> env;
        std::optional<std::string> file;  // none: no config.toml
        bool expected;
    };
    const std::string files_off = "[files]\nenabled = false\n";
    const std::string strict_on = "[network]\nstrict_tls = true\n";
    // After trimming and ignoring case, 1, on, yes and true mean true, and other non-blank text
    // means false. So "enabled" turns files_enabled off although its default is true. Blank text
    // or text that is not UTF-8 hands over to the file, where just a real TOML boolean counts. A
    // wrong type, or a file that cannot be parsed, leads to the default.
    const Case cases[] = {
        {"1 wins over the file", files_enabled, "1", files_off, true},
        {"on", files_enabled, "on", files_off, true},
        {"YES in capitals", files_enabled, "YES", files_off, true},
        {"Yes with spaces around", files_enabled, "  Yes \t", files_off, true},
        {"true", strict_tls, "true", std::nullopt, true},
        {"TRUE", strict_tls, "TRUE", std::nullopt, true},
        {"0 wins over the file", strict_tls, "0", strict_on, false},
        {"off", strict_tls, "off", strict_on, false},
        {"no", strict_tls, "no", strict_on, false},
        {"other text is false", strict_tls, "enabled", strict_on, false},
        {"other text is false for a default-true switch", files_enabled, "enabled", std::nullopt, false},
        {"empty lets the file decide", strict_tls, "", strict_on, true},
        {"blanks let the file decide", files_enabled, "  ", files_off, false},
        {"not UTF-8 counts as unset", strict_tls, "\xff", strict_on, true},
        {"unset, file decides", files_enabled, std::nullopt, files_off, false},
        {"no file: default true", files_enabled, std::nullopt, std::nullopt, true},
        {"no file: default false", strict_tls, std::nullopt, std::nullopt, false},
        {"string \"false\" is not a boolean", files_enabled, std::nullopt, "[files]\nenabled = \"false\"\n",
         true},
        {"integer 1 is not a boolean", strict_tls, std::nullopt, "[network]\nstrict_tls = 1\n", false},
        {"malformed file gives the default", files_enabled, std::nullopt, "[files\nenabled = false\n", true},
        {"section that is not a table", files_enabled, std::nullopt, "files = \"off\"\n", true},
        {"file that is not UTF-8", strict_tls, std::nullopt, "[network]\nstrict_tls = true\n# \xff\n", false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The file of the previous case has to go first, or a case without a file would still read
        // the old one.
        fs::remove(config, ec);
        if (c.file) write_config(*c.file);
        const char* var = c.which == files_enabled ? "CORVANE_FILES_ENABLED" : "CORVANE_STRICT_TLS";
        if (c.env)
            env.set(var, *c.env);
        else
            env.unset(var);
        const bool got = c.which == files_enabled ? resolve_files_enabled() : resolve_strict_tls();
        EXPECT_EQ(got, c.expected) << c.label;
        // The next case may test the other switch, so this variable is cleared to leave no more
        // than one of them set at a time.
        env.unset(var);
    }
}

TEST_F(ResolverTest, AgentAccessNeedsCapturesOn) {
    write_config("[pcap]\nagent_access = true\nenabled = true\n");
    EXPECT_TRUE(resolve_pcap_agent_access());
    // Switching captures off by variable beats the file's enabled = true. Agent access then stays
    // false although both its own variable and the file grant it, because it depends on the
    // resolved capture switch and not on the file's value.
    env.set("CORVANE_PCAP_ENABLED", "0");
    env.set("CORVANE_PCAP_AGENT_ACCESS", "1");
    EXPECT_FALSE(resolve_pcap_enabled());
    EXPECT_FALSE(resolve_pcap_agent_access());
}

TEST_F(ResolverTest, FolderRuleTrimsAndIgnoresBlanksAndOtherTypes) {
    // The integer for user_dir is valid TOML but not a string, so that setting counts as absent.
    // It does not spoil the dir key in the same file.
    write_config("[pcap]\ndir = \"  /from/file  \"\n[policy]\nuser_dir = 5\n");
    EXPECT_EQ(resolve_pcap_dir(), fs::path("/from/file"));
    EXPECT_EQ(resolve_user_policies_dir(), std::nullopt);

    env.set("CORVANE_PCAP_DIR", "  /from/env \n");
    EXPECT_EQ(resolve_pcap_dir(), fs::path("/from/env"));
    // A variable holding just blanks counts as unset, so the folder from the file shows through
    // again.
    env.set("CORVANE_PCAP_DIR", "   ");
    EXPECT_EQ(resolve_pcap_dir(), fs::path("/from/file"));

    write_config("[pcap]\ndir = \"   \"\n");
    EXPECT_EQ(resolve_pcap_dir(), std::nullopt);

    // The shipped policy folder's variable is taken as it is, the user one trimmed.
    env.set("CORVANE_POLICIES", " /shipped ");
    env.set("CORVANE_USER_POLICIES", " /user ");
    EXPECT_EQ(resolve_policies_dir(std::nullopt), fs::path(" /shipped "));
    EXPECT_EQ(resolve_user_policies_dir(), fs::path("/user"));
    // With the variable gone, the folder passed in is used with "policies" appended. The
    // variable's own value gets no such suffix.
    env.unset("CORVANE_POLICIES");
    EXPECT_EQ(resolve_policies_dir(fs::path("/res")), fs::path("/res/policies"));
}

TEST_F(ResolverTest, ConfigPathFollowsTheVariableThenXdg) {
    EXPECT_EQ(config_path(), dir / "config" / "Corvane" / "config.toml");
    // XDG_CONFIG_HOME must be absolute to count. A relative value is passed over in favour of
    // .config under HOME.
    env.set("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(config_path(), dir / "home" / ".config" / "Corvane" / "config.toml");
    env.set("CORVANE_CONFIG", " /spaces/kept.toml");
    EXPECT_EQ(config_path(), fs::path(" /spaces/kept.toml"));
    // Being set is enough here: an empty value gives an empty path and does not fall back to the
    // XDG folder, unlike the switches, where empty means undecided.
    env.set("CORVANE_CONFIG", "");
    EXPECT_EQ(config_path(), fs::path());
}

TEST_F(ResolverTest, CaptureFolderCheck) {
    struct Case {
        // A std::string and not a C string, because one case has a NUL inside: the explicit length
        // of 4 keeps the "b" after it.
        std::string folder;
        std::optional<std::string> error;
    };
    const std::string tail = "), which cannot be used in a capture command";
    const std::string head = "the capture folder contains a control character (";
    const Case cases[] = {
        {"/var/captures", std::nullopt},
        {"/with space/and ünïcode", std::nullopt},
        {"captures", "the capture folder must be an absolute path"},
        {"", "the capture folder must be an absolute path"},
        {"rel\n", "the capture folder must be an absolute path"},
        {"/a\nb", head + "\\n" + tail},
        {"/a\tb", head + "\\t" + tail},
        {"/a\rb", head + "\\r" + tail},
        {std::string("/a\0b", 4), head + "\\0" + tail},
        {"/a\x1b[31m", head + "\\u{1b}" + tail},
        {"/a\x7f", head + "\\u{7f}" + tail},
        {"/a\u0085b", head + "\\u{85}" + tail},
        {"/a\u009f", head + "\\u{9f}" + tail},
        {"/a\u00a0b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_capture_dir(c.folder);
        if (c.error)
            EXPECT_THAT(r, FailsWith(*c.error)) << c.folder;
        else
            EXPECT_THAT(r, Succeeds()) << c.folder;
    }
}

TEST_F(ResolverTest, ChatFolders) {
    auto history = resolve_chat_history();
    ASSERT_TRUE(history.has_value());
    // The folder is resolved even though the feature is off, so callers get a usable path either
    // way.
    EXPECT_EQ(history->dir, dir / "data" / "Corvane" / "chats");
    EXPECT_FALSE(history->enabled);

    write_config("[agent_chat]\nsave_to_file = true\nsave_dir = \" /snips \"\n");
    auto snippets = resolve_chat_snippets();
    ASSERT_TRUE(snippets.has_value());
    EXPECT_EQ(snippets->dir, fs::path("/snips"));
    EXPECT_TRUE(snippets->enabled);

    // A relative folder that was configured fails the whole call. It is not quietly replaced by
    // the default folder seen above.
    env.set("CORVANE_AGENT_CHAT_HISTORY_DIR", "relative/chats");
    EXPECT_THAT(resolve_chat_history(), FailsWith("the capture folder must be an absolute path"));

    // Without a configured folder and without any base folder there is nothing to fall back to;
    // a default folder is taken without the check.
    auto none =
        resolve_agent_chat_feature("CORVANE_AGENT_CHAT_SAVE_TO_FILE", "save_to_file", "UNSET_FOLDER_VAR",
                                   "no_such_key", [] { return std::optional<fs::path>(); });
    EXPECT_THAT(none, FailsWith(no_home_text));
    auto relative_default =
        resolve_agent_chat_feature("CORVANE_AGENT_CHAT_SAVE_TO_FILE", "save_to_file", "UNSET_FOLDER_VAR",
                                   "no_such_key", [] { return std::optional<fs::path>("rel"); });
    ASSERT_TRUE(relative_default.has_value());
    EXPECT_EQ(relative_default->dir, fs::path("rel"));
}

TEST_F(ResolverTest, SnippetsDefaultToTheDownloadsFolder) {
    EXPECT_EQ(default_snippet_dir(), dir / "data" / "Corvane" / "snippets");
    // The value follows shell quoting: $HOME is expanded and the backslash before the space is
    // dropped, giving "Down loads". The comment line and the desktop entry are skipped.
    corvane::testing::write_file(dir / "config" / "user-dirs.dirs",
                                 "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                 "XDG_DOWNLOAD_DIR=\"$HOME/Down\\ loads\"\n");
    EXPECT_EQ(default_snippet_dir(), dir / "home" / "Down loads");
    corvane::testing::write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(default_snippet_dir(), fs::path("/srv/dl"));
    // Pointing it at the home folder itself switches it off.
    corvane::testing::write_file(dir / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(default_snippet_dir(), dir / "data" / "Corvane" / "snippets");
    // A file that is not a regular one is not read: a named pipe would hang the
    // settings screen, /dev/zero would fill memory.
    const fs::path user_dirs = dir / "config" / "user-dirs.dirs";
    // The regular file from the step before must be removed, since mkfifo fails on a path that
    // exists.
    fs::remove(user_dirs);
    ASSERT_EQ(::mkfifo(user_dirs.c_str(), 0600), 0);
    EXPECT_EQ(default_snippet_dir(), dir / "data" / "Corvane" / "snippets");
    fs::remove(user_dirs);
    fs::create_symlink("/dev/zero", user_dirs);
    EXPECT_EQ(default_snippet_dir(), dir / "data" / "Corvane" / "snippets");
}

TEST_F(ResolverTest, FileLogging) {
    EXPECT_EQ(resolve_file_logging(), std::nullopt);

    struct Case {
        std::string level_line;
        core::log::Level expected;
    };
    // Levels are trimmed and matched without regard to case, so " Warn " gives warn. Anything more
    // detailed than info is raised to info, and an unknown or missing level gives info too.
    const Case cases[] = {
        {"", core::log::Level::info},
        {"log_level = \"DEBUG\"\n", core::log::Level::info},
        {"log_level = \"trace\"\n", core::log::Level::info},
        {"log_level = \" Warn \"\n", core::log::Level::warn},
        {"log_level = \"error\"\n", core::log::Level::error},
        {"log_level = \"verbose\"\n", core::log::Level::info},
    };
    for (const auto& c : cases) {
        write_config("[developer]\nlog_to_file = true\n" + c.level_line);
        auto fl = resolve_file_logging();
        ASSERT_TRUE(fl.has_value()) << c.level_line;
        EXPECT_EQ(fl->level, c.expected) << c.level_line;
        EXPECT_EQ(fl->dir, dir / "data" / "Corvane" / "logs");
        EXPECT_EQ(fl->keep_files, 7u);
        EXPECT_FALSE(fl->show_target);
    }
    write_config("[developer]\nlog_to_file = true\nlog_dir = \"/var/log/corvane\"\n");
    EXPECT_EQ(resolve_file_logging()->dir, fs::path("/var/log/corvane"));
    // The variable overrules log_to_file = true in the file, and a configured log folder alone
    // does not turn logging on.
    env.set("CORVANE_LOG_TO_FILE", "no");
    EXPECT_EQ(resolve_file_logging(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app::settings
