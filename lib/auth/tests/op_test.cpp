/*
 * Runs the `op` secret backend against a shell script that plays the tool, so its handling of
 * output, exit codes and timeouts can be checked without a real vault. The fixture puts the script
 * in a temporary `bin` folder and hands that folder to the backend as its search path. The
 * reference chosen by a test picks the script's branch, and files the script leaves beside itself
 * show how it was called. The last tests leave the script out and check the path lookup and the
 * refusal to enroll.
 */
#include "auth/backends/op.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

using corvane::testing::Succeeds;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::TempDir;
using testing::block_on;
using ::testing::HasSubstr;

// The lookup has to find a file it can run, so the mode becomes 0700; without the execute bit the
// script could not be started.
void write_script(const fs::path& path, const std::string& body) {
    corvane::testing::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A stand-in for the 1Password tool: it insists on `read -- <reference>`,
// records its arguments, and behaves as the reference's item name says.
constexpr const char* fake_op = R"(printf '%s\n' "$@" > "$(dirname "$0")/args"
[ "$#" -eq 3 ] && [ "$1" = read ] && [ "$2" = -- ] || { echo "bad usage: $*" >&2; exit 64; }
case "$3" in
  op://v/crlf) printf 's3cret\r\n\n' ;;
  op://v/space) printf 'pass \n' ;;
  op://v/signedout) echo "[ERROR] 2024/01/01 You are NOT CURRENTLY SIGNED IN. Please run op signin" >&2; exit 1 ;;
  op://v/both) echo "no vault matched; more than one item matches" >&2; exit 1 ;;
  op://v/many) echo "More than one item matches \"x\"" >&2; exit 1 ;;
  op://v/other) echo "something else broke" >&2; exit 3 ;;
  op://v/binary) printf '\377\376' ;;
  op://v/slow) exec sleep 30 ;;
  op://v/leaves-child) sleep 30 & echo $! > "$(dirname "$0")/child.pid"; printf 'kept\n' ;;
  op://v/leaves-child-fails) sleep 30 & echo $! > "$(dirname "$0")/child.pid"; echo "went wrong" >&2; exit 5 ;;
  *) echo "unexpected $3" >&2; exit 2 ;;
esac
)";

class OpTest : public ::testing::Test {
protected:
    OpTest() { write_script(dir / "bin/op", fake_op); }

    // A new backend is built per call, so a test can pass its own timeout. `block_on` finishes
    // before the local backend is destroyed.
    Result<SecretString> resolve(const std::string& reference, std::chrono::milliseconds timeout = 20s) {
        OpBackend backend((dir / "bin").string(), timeout);
        return block_on(backend.resolve_value(core::inventory::secret::Op{reference}));
    }

    TempDir dir;
};

// Line breaks at the end go, whether CR LF or LF: `s3cret\r\n\n` becomes `s3cret`. Other white
// space is part of the secret, so `pass \n` keeps its space.
TEST_F(OpTest, ValueIsStandardOutputWithoutTrailingLineBreaks) {
    auto v = resolve("op://v/crlf");
    ASSERT_THAT(v, Succeeds());
    EXPECT_EQ(v->view(), "s3cret");
    auto spaced = resolve("op://v/space");
    ASSERT_THAT(spaced, Succeeds());
    EXPECT_EQ(spaced->view(), "pass ");
}

TEST_F(OpTest, FailuresAreToldByTheirStandardError) {
    // The sign-in text is matched whatever its case. `both` prints a vault message and a
    // duplicate-item message, and the vault one wins. Text that matches nothing known is passed on
    // with the exit code, its final newline included. The bytes 0xFF 0xFE can't occur in UTF-8.
    const struct {
        const char* reference;
        std::string expected;
    } cases[] = {
        {"op://v/signedout", "op CLI error: op CLI not signed in. Run `op signin` and try again."},
        {"op://v/both", "op CLI error: Vault in op://v/both not found or not accessible."},
        {"op://v/many",
         "resolve failed: Multiple 1Password items match the name in op://v/many. Disambiguate by renaming "
         "one in "
         "1Password, or replace the item-name segment with the item's UUID: list with `op item list --vault "
         "<vault>` and use `op://<vault>/<UUID>/password`."},
        {"op://v/other", "resolve failed: op exited with code 3: something else broke\n"},
        {"op://v/binary", "resolve failed: op returned non-UTF-8 bytes"},
    };
    for (const auto& c : cases) EXPECT_THAT(resolve(c.reference), FailsWith(c.expected)) << c.reference;
}

TEST_F(OpTest, AReferenceThatIsNotAnOpUrlNeverReachesTheTool) {
    for (const char* reference : {"--help", "-v", "v/item/password", ""}) {
        EXPECT_THAT(resolve(reference), FailsWith(HasSubstr("must start with op://"))) << reference;
        // The script writes `args` before it checks anything, so a missing file proves that it
        // never ran.
        EXPECT_FALSE(fs::exists(dir / "bin/args")) << reference;
    }
}

TEST_F(OpTest, ReferenceFollowsADoubleDash) {
    ASSERT_TRUE(resolve("op://v/crlf").has_value());
    std::ifstream args(dir / "bin/args");
    std::string a, b, c;
    // The script prints one argument per line. A fourth argument would have made it exit with 64
    // and failed the assertion above.
    std::getline(args, a), std::getline(args, b), std::getline(args, c);
    EXPECT_EQ(std::vector<std::string>({a, b, c}), std::vector<std::string>({"read", "--", "op://v/crlf"}));
}

TEST_F(OpTest, AToolThatHangsIsStoppedAtTheTimeout) {
    // The script sleeps for 30 s, far beyond the 300 ms allowed.
    EXPECT_THAT(resolve("op://v/slow", 300ms), FailsWith(HasSubstr("op did not finish within")));
}

// The run ends when `op` exits, even while a child it left behind still holds
// its output open.
TEST_F(OpTest, AChildLeftBehindDoesNotHoldTheResult) {
    const struct {
        const char* reference;
        std::optional<std::string> value;
        std::string error;
    } cases[] = {
        {"op://v/leaves-child", "kept", ""},
        {"op://v/leaves-child-fails", std::nullopt, "resolve failed: op exited with code 5: went wrong\n"},
    };
    // The child sleeps for 30 s, so a backend that waited for the output to close would run into
    // the 10 s timeout and miss the expected result.
    for (const auto& c : cases) {
        auto v = resolve(c.reference, 10s);
        // Stays 0 if the pid file is missing. The guard below matters because `kill(0, ...)` would
        // signal the test's own process group.
        pid_t child = 0;
        std::ifstream(dir / "bin/child.pid") >> child;
        if (child > 0) ::kill(child, SIGKILL);
        // Removed so that the second case cannot pick up the first child's pid.
        fs::remove(dir / "bin/child.pid");
        EXPECT_GT(child, 0) << c.reference;
        if (c.value) {
            ASSERT_TRUE(v.has_value()) << c.reference << ": " << v.error().message();
            EXPECT_EQ(v->view(), *c.value);
        } else {
            EXPECT_THAT(v, FailsWith(c.error)) << c.reference;
        }
    }
}

TEST(OpLookup, TakesTheFirstRegularFileFromAbsoluteDirectories) {
    TempDir dir;
    fs::create_directories(dir / "a/op");  // a folder named op
    write_script(dir / "b/op", "exit 0\n");
    write_script(dir / "c/op", "exit 0\n");
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
    EXPECT_EQ(OpBackend::find_op(a + ":" + b + ":" + c), dir / "b/op");

    // Empty and relative entries mean the working folder; they are never searched.
    const fs::path cwd = fs::current_path();
    // This folder holds a runnable `op`, so searching the empty or `.` entry would find it and
    // fail the next check.
    fs::current_path(dir / "c");
    EXPECT_EQ(OpBackend::find_op(std::string(":.:") + a), std::nullopt);
    EXPECT_EQ(OpBackend::find_op(std::string("..:") + b), dir / "b/op");
    // The working folder belongs to the whole process, so it goes back before other tests run and
    // before `dir` is deleted.
    fs::current_path(cwd);

    EXPECT_EQ(OpBackend::find_op(std::nullopt), std::nullopt);
    // Folder `a` holds just a directory called `op`, so the backend has no tool to run and reports
    // that both as its status and when resolving.
    OpBackend missing{std::optional<std::string>(a)};
    EXPECT_EQ(missing.availability().status, BackendAvailability::Status::needs_install);
    EXPECT_THAT(block_on(missing.resolve_value(core::inventory::secret::Op{"op://v/i/p"})),
                FailsWith(HasSubstr("backend 'op' unavailable: 1Password CLI not found.")));
}

TEST(OpEnroll, IsRefused) {
    OpBackend backend(std::nullopt);
    EXPECT_THAT(block_on(backend.enroll(core::inventory::secret::Op{"op://v/i"}, SecretString("x"))),
                FailsWith("backend 'op' does not support enroll"));
}

}  // namespace
}  // namespace corvane::auth
