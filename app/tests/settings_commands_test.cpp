/*
 * Runs the settings commands against a config file supplied by the fixture: each test calls a
 * command, then checks the returned value, the file's text or the folders on disk. One test
 * watches the config folder to count how often the file was replaced. The log-folder tests go from
 * the configured path, through making the folder, to handing it to an opener, which here is a
 * callback that records the path or refuses it.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/settings/settings_commands.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::settings {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using testing::SettingsTest;
namespace fs = std::filesystem;

class SettingsCommandsTest : public SettingsTest {};

// Counts the temporary files created in a folder: one per replace of the file.
// (Renames cannot be counted: the kernel merges identical unread events.)
class ReplaceCounter {
public:
    // The watch sees only what is created after this point, and the folder must exist by then.
    // IN_NONBLOCK lets count() read until the queue is empty instead of waiting for more events.
    explicit ReplaceCounter(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE);
    }
    ~ReplaceCounter() { ::close(m_fd); }
    // Empties the event queue as it counts, so a second call reports only files created since the
    // first.
    int count() {
        alignas(inotify_event) char buf[8192];
        int n = 0;
        for (ssize_t len; (len = ::read(m_fd, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + len;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len && std::string_view(e->name).starts_with(".tmp")) ++n;
                // Records vary in size: `len` is the space the name takes after the fixed header,
                // padding included, and zero if there is no name.
                p += sizeof(inotify_event) + e->len;
            }
        return n;
    }

private:
    int m_fd;
};

// Five keys change through two commands, so two replaces show that each command writes all its
// keys at once. The arguments passed as std::nullopt leave no key behind.
TEST_F(SettingsCommandsTest, MultiKeySettersReplaceTheFileOnce) {
    write_config("[developer]\nlog_level = \"warn\"\n");
    ReplaceCounter replaces(config.parent_path());
    ASSERT_TRUE(set_developer_settings(true, std::nullopt, std::string("debug")).has_value());
    ASSERT_TRUE(set_agent_chat_settings(true, (dir / "h").string(), false, std::nullopt).has_value());
    EXPECT_EQ(replaces.count(), 2);
    EXPECT_EQ(config_text(),
              "[agent_chat]\nhistory_dir = \"" + (dir / "h").string() +
                  "\"\npersist_history = true\nsave_to_file = false\n\n[developer]\nlog_level = \"debug\"\n"
                  "log_to_file = true\n");
}

// A relative history folder is still returned, trimmed, next to its error, and does not disturb
// the save folder, which falls back to its default.
TEST_F(SettingsCommandsTest, ChatSettingsShowABrokenFolder) {
    write_config("[agent_chat]\npersist_history = true\nhistory_dir = \" chats/rel \"\n");
    Json j = get_agent_chat_settings();
    EXPECT_EQ(j["history_dir_error"], "the capture folder must be an absolute path");
    EXPECT_EQ(j["history_dir"], "chats/rel");
    EXPECT_EQ(j["history_dir_configured"], "chats/rel");
    EXPECT_EQ(j["persist_history"], true);
    EXPECT_EQ(j["save_dir_error"], nullptr);
    EXPECT_EQ(j["save_dir"], (dir / "data" / "Corvane" / "snippets").string());

    // The environment wins over the file for both keys, while `history_dir_configured` keeps
    // showing the file's value.
    env.set("CORVANE_AGENT_CHAT_HISTORY_DIR", " /from/env ");
    env.set("CORVANE_AGENT_CHAT_PERSIST_HISTORY", "0");
    j = get_agent_chat_settings();
    EXPECT_EQ(j["history_dir"], "/from/env");
    EXPECT_EQ(j["history_dir_configured"], "chats/rel");
    EXPECT_EQ(j["history_dir_env_override"], true);
    EXPECT_EQ(j["persist_history_env_override"], true);
    EXPECT_EQ(j["persist_history"], false);
}

TEST_F(SettingsCommandsTest, LogFolderToOpen) {
    auto folder = log_dir_to_open();
    ASSERT_THAT(folder, Succeeds());
    EXPECT_EQ(*folder, dir / "data" / "Corvane" / "logs");
    EXPECT_TRUE(fs::is_directory(*folder));

    // A regular file as the parent makes creating the folder fail with ENOTDIR, whatever rights
    // the test runs with.
    corvane::testing::write_file(dir / "blocker", "x");
    write_config("[developer]\nlog_dir = \"" + (dir / "blocker" / "logs").string() + "\"\n");
    EXPECT_THAT(log_dir_to_open(), FailsWith("cannot open the log folder: Not a directory"));
}

TEST_F(SettingsCommandsTest, OpenLogDirHandsTheFolderToTheDesktopOpener) {
    struct NoEvents final : EventSink {
        void emit(std::string_view, const Json&) override {}
    } events;
    std::vector<std::string> opened;
    std::optional<std::string> refuse;
    AppHandle app(
        events, [](int) {},
        [&](const std::string& path) -> std::expected<void, std::string> {
            if (refuse) return std::unexpected(*refuse);
            opened.push_back(path);
            return {};
        });

    // Only the outer spaces are trimmed; the one inside `my logs` must survive.
    write_config("[developer]\nlog_dir = \" " + (dir / "my logs").string() + " \"\n");
    ASSERT_TRUE(open_log_dir(app).has_value());
    EXPECT_EQ(opened, std::vector<std::string>{(dir / "my logs").string()});
    EXPECT_TRUE(fs::is_directory(dir / "my logs"));

    refuse = "no application for inode/directory";
    EXPECT_THAT(open_log_dir(app),
                FailsWith("could not open the log folder: no application for inode/directory"));

    // A folder that cannot be made is reported before anything is opened.
    corvane::testing::write_file(dir / "blocker", "x");
    write_config("[developer]\nlog_dir = \"" + (dir / "blocker" / "logs").string() + "\"\n");
    // While `refuse` is set the opener records nothing, so it is cleared to make the empty list
    // below mean that the opener was not called.
    refuse.reset();
    opened.clear();
    EXPECT_THAT(open_log_dir(app), FailsWith("cannot open the log folder: Not a directory"));
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace corvane::app::settings
