/*
 * Checks how the SSH key backend sorts files into plain, protected, unparseable and unreadable,
 * and how it loads protected ones. Real keys are made with ssh-keygen in a per-test folder, next
 * to files that are no keys or that could block a careless reader. Probing needs no passphrase;
 * loading a protected key does, and its errors tell a wrong passphrase from a missing one. The
 * last test changes `HOME` for the whole process and puts it back.
 */
#include "auth/backends/ssh_key.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::TempDir;
using test_peers::make_key;
using Status = KeyProbeVerdict::Status;

class SshKeyTest : public ::testing::Test {
protected:
    TempDir dir;
    SshKeyBackend backend;
};

TEST_F(SshKeyTest, ProbeClassifiesKeysMadeBySshKeygen) {
    // Blank lines and spaces before the header must not hide that this is a PuTTY file. It stops
    // after `Encryption`, so the hint names the `Comment` line as the missing one.
    corvane::testing::write_file(dir / "putty.ppk",
                                 "\n\n  PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
    corvane::testing::write_file(dir / "garbage", "not a key\n");
    // Neither a named pipe without a writer nor /dev/zero may hold the probe.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The check must look at what the link points to, since the link itself says nothing of an
    // endless device behind it.
    fs::create_symlink("/dev/zero", dir / "zero");
    // The limit is inclusive. A file of 1048576 bytes is read and found to be no key; with one
    // byte more it is refused for its size.
    constexpr auto limit = SshKeyBackend::max_key_file_bytes;
    corvane::testing::write_file(dir / "at_limit", std::string(limit, 'k'));
    corvane::testing::write_file(dir / "over_limit", std::string(limit + 1, 'k'));
    const std::string unparseable =
        "unrecognized or corrupt key file (expected an OpenSSH, PEM, or PuTTY .ppk private key)";
    // Unreadable means the contents could not be had, and its hint starts with the path.
    // Unparseable means they were read but hold no usable key.
    const struct {
        fs::path path;
        KeyProbeVerdict verdict;
    } cases[] = {
        {make_key(dir / "ed25519", "ed25519"), {Status::unencrypted, {}}},
        {make_key(dir / "rsa", "rsa"), {Status::unencrypted, {}}},
        {make_key(dir / "ecdsa", "ecdsa"), {Status::unencrypted, {}}},
        {make_key(dir / "ed25519_enc", "ed25519", "correct horse"), {Status::encrypted, {}}},
        {make_key(dir / "ecdsa_enc", "ecdsa", "correct horse"), {Status::encrypted, {}}},
        {dir / "putty.ppk",
         {Status::unparseable,
          "this PuTTY .ppk couldn't be read (the file ends before its `Comment` line) — convert it with "
          "`puttygen key.ppk -O private-openssh -o key` and pick the converted file"}},
        {dir / "garbage", {Status::unparseable, unparseable}},
        {dir / "missing", {Status::unreadable, (dir / "missing").string() + ": No such file or directory"}},
        {dir.path(), {Status::unreadable, dir.path().string() + ": Is a directory"}},
        {dir / "fifo", {Status::unreadable, (dir / "fifo").string() + ": not a regular file"}},
        {"/dev/zero", {Status::unreadable, "/dev/zero: not a regular file"}},
        {dir / "zero", {Status::unreadable, (dir / "zero").string() + ": not a regular file"}},
        {dir / "at_limit", {Status::unparseable, unparseable}},
        {dir / "over_limit",
         {Status::unreadable, (dir / "over_limit").string() +
                                  ": too large for a key file (1048577 bytes; the limit is 1048576 bytes)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(backend.probe(c.path), c.verdict) << c.path;
}

TEST_F(SshKeyTest, AnEncryptedKeyNeedsItsPassphrase) {
    // PEM is the older encoding; both must decode.
    const fs::path openssh = make_key(dir / "openssh", "rsa", "pass-one");
    // Made by a direct ssh-keygen call because the `-m PEM` option selects the encoding.
    const fs::path pem = dir / "pem";
    ASSERT_EQ(test_peers::run(
                  {"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "pass-one", "-f", pem.string()})
                  .status,
              0);
    // Both encodings must give the same three answers: success, wrong passphrase, and passphrase
    // needed.
    for (const auto& path : {openssh, pem}) {
        const SecretString right("pass-one"), wrong("pass-two");
        EXPECT_TRUE(backend.load(path, &right).has_value()) << path;
        EXPECT_THAT(backend.load(path, &wrong), FailsWith("wrong passphrase for the SSH key")) << path;
        EXPECT_THAT(
            backend.load(path, nullptr),
            FailsWith("this SSH key is passphrase-protected — add its passphrase to the auth profile"))
            << path;
    }
}

TEST_F(SshKeyTest, ALeadingTildeIsTheHomeFolderOnlyWhenHomeIsSet) {
    make_key(dir / "id", "ed25519");
    const char* saved = std::getenv("HOME");
    // Copied now, because the `setenv` below may invalidate the pointer that `getenv` returned.
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(backend.probe("~/id").status, Status::unencrypted);
    // A lone `~` becomes the folder itself, so the error names that folder and not `~`.
    EXPECT_EQ(backend.probe("~"),
              (KeyProbeVerdict{Status::unreadable, dir.path().string() + ": Is a directory"}));
    ::unsetenv("HOME");
    // With `HOME` unset the tilde is kept as an ordinary character, and the path in the error is
    // the one given.
    EXPECT_EQ(backend.probe("~/id"),
              (KeyProbeVerdict{Status::unreadable, "~/id: No such file or directory"}));
    // If `HOME` was not set at the start, the `unsetenv` above has already restored that state.
    // The checks in between do not end the test on failure, so this line is reached.
    if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace corvane::auth
