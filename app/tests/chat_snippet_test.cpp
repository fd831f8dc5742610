/*
 * Checks the way a chat code block takes to disk: its suggested name is cut down to a plain file
 * name, the settings and the size are checked, a save dialog is asked, and the text goes to the
 * path it answers with. The fixture keeps settings and folders under its own test directory and
 * plays the dialog itself. A test writes the settings, scripts the answer and then saves; the
 * dialog count and the last path shown tell how far the save got.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/chat/snippet.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::chat {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using settings::testing::SettingsTest;

TEST(SnippetNames, SuggestionsBecomePlainFileNames) {
    // The length limit counts characters, not bytes: 63 letters and "éé" keep one "é", which makes
    // 64 characters in 65 bytes. A reserved device name is matched without regard to case or
    // extension but as a whole, so Con.txt falls back to snippet.txt while CONSOLE.txt and com10
    // pass.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../../etc/passwd", "passwd"},
        {"C:\\temp\\x.py", "x.py"},
        {"a?b:c|d.py", "abcd.py"},
        {"a\tb\nc\x7f\xC2\x85.txt", "abc.txt"},
        {"...hidden.txt...", "hidden.txt"},
        {".bashrc", "bashrc"},
        {" \xE2\x80\x83name.txt. . ", "name.txt"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(70, 'a') + "é", std::string(64, 'a')},
        {std::string(63, 'a') + "éé", std::string(63, 'a') + "é"},
        {"con", "snippet.txt"},
        {"Con.txt", "snippet.txt"},
        {"lpt9.log", "snippet.txt"},
        {"NUL", "snippet.txt"},
        {"COM0.txt", "COM0.txt"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"com10", "com10"},
        {"", "snippet.txt"},
        {"...", "snippet.txt"},
        {"*?*", "snippet.txt"},
        {"dir/", "snippet.txt"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(sanitize_suggested_name(in), out);
    }
}

class NullSink : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

// A save dialog that answers as the test says, and notes what it was shown.
class SnippetTest : public SettingsTest {
protected:
    SnippetTest() { env.set("CORVANE_CONFIG", config.string()); }

    void saving_on() {
        write_config(fmt::format("[agent_chat]\nsave_to_file = true\nsave_dir = \"{}\"\n", folder.string()));
    }

    std::expected<Json, std::string> save(std::string contents, std::string name) {
        AppHandle app(
            sink, [](int) {}, {},
            [this](std::string f, std::string n, auto answer_fn) {
                ++dialogs;
                shown = fs::path(f) / n;
                // With no scripted answer the callback just returns, so the save must notice that
                // answer_fn was dropped instead of waiting for it.
                if (answer) answer_fn(*answer);
            });
        return run(save_chat_snippet(app, std::move(contents), std::move(name)));
    }

    NullSink sink;
    fs::path folder = dir / "snips";
    // Empty means the dialog never answers. A set one holds a path, an empty optional for a
    // cancelled dialog, or an error text.
    std::optional<AppHandle::SaveAnswer> answer;
    int dialogs = 0;
    fs::path shown;
};

TEST_F(SnippetTest, TheChosenFileGetsTheTextUnchanged) {
    saving_on();
    const std::string secret = "snmp-server community Sup3rS3cretC0mm RO\n";
    // Nothing has made picked or deeper yet, so the save has to create the target's parent
    // folders.
    const fs::path target = dir / "picked" / "deeper" / "out.cfg";
    answer = AppHandle::SaveAnswer(std::optional<std::string>(target.string()));
    EXPECT_THAT(save(secret, "../x/conf.cfg"), HasValue(Json(target.string())));
    EXPECT_EQ(shown, folder / "conf.cfg");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(read_file(target), secret);
}

TEST_F(SnippetTest, RefusalsComeInOrderBeforeAnyDialog) {
    // Off by default: even empty contents are refused.
    EXPECT_THAT(save("", "a.txt"),
                FailsWith("Saving chat code blocks is turned off — enable it in Settings → Agent Chat."));
    saving_on();
    // One byte over the limit. The next test gets exactly max_snippet_bytes through to the dialog,
    // so the limit is inclusive.
    EXPECT_THAT(save(std::string(max_snippet_bytes + 1, 'x'), "a.txt"),
                FailsWith("This code block is too large to save (4 MiB limit)."));
    EXPECT_EQ(dialogs, 0);
    write_config("[agent_chat]\nsave_to_file = true\nsave_dir = \"relative/dir\"\n");
    EXPECT_THAT(save("x", "a.txt"), FailsWith("the capture folder must be an absolute path"));
    EXPECT_EQ(dialogs, 0);
}

TEST_F(SnippetTest, TheDialogsOtherEndings) {
    saving_on();
    // Cancelled: null, nothing written.
    answer = AppHandle::SaveAnswer(std::optional<std::string>());
    EXPECT_THAT(save(std::string(max_snippet_bytes, 'x'), "a.txt"), HasValue(Json(nullptr)));
    // is_empty throws on a missing path, so this also needs the folder to have been made although
    // the save was cancelled.
    EXPECT_TRUE(fs::is_empty(folder));
    // Not a local path.
    answer = AppHandle::SaveAnswer(std::unexpected(std::string("not a file URI")));
    EXPECT_THAT(save("x", "a.txt"), FailsWith("unusable save location: not a file URI"));
    // Closed without an answer.
    answer.reset();
    EXPECT_THAT(save("x", "a.txt"), FailsWith("couldn't open the save dialog"));
    // A target the write cannot replace.
    fs::create_directories(dir / "taken" / "a.txt" / "inner");
    // A directory with something in it stands where the file should go.
    answer = AppHandle::SaveAnswer(std::optional<std::string>((dir / "taken" / "a.txt").string()));
    EXPECT_THAT(save("x", "a.txt"), FailsWith(::testing::StartsWith("io error reading ")));
}

TEST_F(SnippetTest, WithoutADesktopThereIsNoDialog) {
    saving_on();
    AppHandle app(sink, [](int) {});
    EXPECT_THAT(run(save_chat_snippet(app, "x", "a.txt")), FailsWith("couldn't open the save dialog"));
}

}  // namespace
}  // namespace corvane::app::chat
