/*
 * Checks how the SSH key backend reads PuTTY key files, from sound ones to damaged and hostile
 * ones. Sound keys come from puttygen once for the whole suite, and the tests treat them as
 * read-only. Bad files are made by editing one line of a sound key, or by building a file from raw
 * blobs with a matching MAC, so that the checks behind the MAC are reached. Each text is then
 * written to a per-test folder and loaded or probed, and the exact error is compared.
 */
#include "auth/ppk.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "auth/backends/ssh_key.hpp"
#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::TempDir;
using Status = KeyProbeVerdict::Status;

constexpr std::string_view ppk_passphrase = "correct horse";
// The same message is expected when a protected file's MAC does not match, since a wrong
// passphrase and a damaged file look alike there.
const std::string wrong_passphrase_text = "wrong passphrase for the SSH key";
const std::string encrypted_text =
    "this SSH key is passphrase-protected — add its passphrase to the auth profile";

// Gives the full hint around a reason. A probe reports it as it stands, while a failed load puts
// `could not parse the SSH key: ` in front of it.
std::string putty_hint(std::string_view reason) {
    return fmt::format(
        "this PuTTY .ppk couldn't be read ({}) — convert it with `puttygen key.ppk -O "
        "private-openssh -o key` and pick the converted file",
        reason);
}

std::string read_text(const fs::path& path) {
    // Binary mode keeps the bytes as they are, because the edits below count characters from the
    // end. A file that can't be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole line that starts with `prefix` becomes `line`.
std::string replace_line(std::string text, std::string_view prefix, std::string_view line) {
    // Finds the first match anywhere, not just at a line start, so the prefix must first occur
    // where the edit is wanted. Everything from there to the line break is replaced.
    const auto start = text.find(prefix);
    // A prefix that is missing must stop the test; otherwise the case would run on an unedited,
    // sound file.
    if (start == std::string::npos) throw std::runtime_error("no line " + std::string(prefix));
    const auto end = text.find('\n', start);
    return text.replace(start, end - start, line);
}

// Writes the SSH wire form of a string: a four-byte big-endian length, then the bytes. `none`
// becomes 00 00 00 04 followed by its four letters.
std::string ssh_string(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out.append(s);
}

std::string padded_base64(std::string_view bytes) {
    // Three bytes, or a part of three, become four characters, and `EVP_EncodeBlock` adds a NUL,
    // hence the extra one. Four bytes need (4 + 2) / 3 * 4 + 1 = 9; the call returns 8 and the
    // resize drops the NUL.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// An unencrypted format-3 file around any blobs, with a MAC that matches them
// (its MAC key is empty), as a hostile file would be made.
std::string sealed_v3(std::string_view algorithm, std::string_view public_blob,
                      std::string_view private_blob) {
    // The MAC covers these five fields in this order. `none` and `c` must equal the Encryption and
    // Comment lines written below, or the MAC would no longer match and the reader would stop
    // there.
    const std::string data = ssh_string(algorithm) + ssh_string("none") + ssh_string("c") +
                             ssh_string(public_blob) + ssh_string(private_blob);
    unsigned char mac[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), "", 0, reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
    return fmt::format(
        "PuTTY-User-Key-File-3: {}\nEncryption: none\nComment: c\nPublic-Lines: 1\n{}\nPrivate-Lines: 1\n{}\n"
        "Private-MAC: {}\n",
        algorithm, padded_base64(public_blob), padded_base64(private_blob), hex);
}

struct PuttyKind {
    // Passed to puttygen's wrapper and also used as the start of the file name.
    const char* type;
    // Zero means the type has no size to choose, and the size is then left out of the file name.
    int bits;
};
// Five kinds, two formats and two protection states make 20 files.
constexpr PuttyKind putty_kinds[] = {
    {"rsa", 2048}, {"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521}, {"ed25519", 0},
};

// Keys of each kind, both formats, plain and protected, made once by puttygen.
class PuttyKeyTest : public ::testing::Test {
protected:
    // Making keys is done once per suite, not per test. The folder is therefore static, while
    // `dir` and `backend` are new for each test.
    static void SetUpTestSuite() {
        keys = new TempDir();
        for (const auto& kind : putty_kinds)
            for (int version : {2, 3})
                for (bool locked : {false, true})
                    made.push_back(test_peers::make_ppk(*keys / name(kind, version, locked), kind.type,
                                                        version, locked ? std::string(ppk_passphrase) : "",
                                                        kind.bits));
    }
    static void TearDownTestSuite() {
        made.clear();
        delete keys;
    }

    // The tests ask for files by literal name, so this pattern must stay in step with them: rsa,
    // 2048, version 2, locked gives `rsa2048-v2-locked.ppk`, and ed25519 with version 3 gives
    // `ed25519-v3.ppk`.
    static std::string name(const PuttyKind& kind, int version, bool locked) {
        return fmt::format("{}{}-v{}{}.ppk", kind.type, kind.bits ? std::to_string(kind.bits) : "", version,
                           locked ? "-locked" : "");
    }
    static fs::path key(const char* name) { return *keys / name; }

    static inline TempDir* keys = nullptr;
    static inline std::vector<fs::path> made;
    TempDir dir;
    SshKeyBackend backend;
};

TEST_F(PuttyKeyTest, EveryKindLoadsAndItsPassphraseIsChecked) {
    // The wrong passphrase is the right one with `!` added, so a comparison that ignored the tail
    // would be noticed.
    const SecretString right(ppk_passphrase), wrong("correct horse!");
    for (const auto& path : made) {
        // The name is the sole record of which files are protected; see `name`.
        if (path.string().ends_with("-locked.ppk")) {
            EXPECT_EQ(backend.probe(path).status, Status::encrypted) << path;
            EXPECT_TRUE(backend.load(path, &right).has_value()) << path;
            EXPECT_THAT(backend.load(path, &wrong), FailsWith(wrong_passphrase_text)) << path;
            EXPECT_THAT(backend.load(path, nullptr), FailsWith(encrypted_text)) << path;
        } else {
            EXPECT_EQ(backend.probe(path).status, Status::unencrypted) << path;
            // A passphrase given for a plain file is not used, as for OpenSSH keys.
            EXPECT_TRUE(backend.load(path, &right).has_value()) << path;
        }
    }
}

// Each case changes one thing in a sound file, so the error can be put down to that change. The
// hand-made files at the end of the table carry a valid MAC and fail on what is inside the blobs.
TEST_F(PuttyKeyTest, DamagedAndHostileFilesGiveClearErrors) {
    const std::string v3_locked = read_text(key("ed25519-v3-locked.ppk"));
    const std::string v3_plain = read_text(key("ed25519-v3.ppk"));
    const std::string v2_plain = read_text(key("ecdsa256-v2.ppk"));
    const std::string v2_locked = read_text(key("rsa2048-v2-locked.ppk"));
    const std::string dsa = read_text(test_peers::make_ppk(dir / "dsa.ppk", "dsa", 3));

    // The public blob of the made Ed25519 key, for the hand-made files.
    std::string ed25519_public, ecdsa_public;
    {
        // The 16 is the length of `Public-Lines: 2` plus its line break, so `lines` points at the
        // first base64 character.
        const auto lines = v3_plain.find("Public-Lines: 2\n") + 16;
        const auto end = v3_plain.find("\nPrivate-Lines");
        std::string b64 = v3_plain.substr(lines, end - lines);
        // The base64 text spans two lines, and the break between them must go before it is decoded
        // as one block.
        std::erase(b64, '\n');
        std::string raw(b64.size(), '\0');
        const int n =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        // `EVP_DecodeBlock` counts padding as zero bytes, so one byte is taken off per `=`. The
        // Ed25519 blob is 4 + 11 + 4 + 32 = 51 bytes, which encodes to 68 characters without
        // padding, so nothing is taken off here.
        ed25519_public = raw.substr(0, static_cast<std::size_t>(n) - std::count(b64.begin(), b64.end(), '='));
        // The point has the right shape, a 0x04 marker and two 32-byte coordinates, 65 bytes in
        // all, so it gets past length checks and fails for not being on the curve.
        ecdsa_public =
            ssh_string("ecdsa-sha2-nistp256") + ssh_string("nistp256") + ssh_string(std::string(65, '\x04'));
    }
    // Read as a length this is 4294967280, far past the few bytes that follow it.
    const std::string huge_length("\xff\xff\xff\xf0", 4);

    struct Case {
        const char* name;
        std::string text;
        bool with_passphrase;
        std::string error;  // empty: the key loads
    };
    auto crlf = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Needs text that ends in a line break. That one is removed first so that `rfind` meets the
    // one before: `a\nb\n` becomes `a\n`.
    auto drop_last_line = [](std::string text) {
        text.pop_back();
        return text.substr(0, text.rfind('\n') + 1);
    };
    auto flip_last_mac_digit = [](std::string text) {
        // The final character is the line break, so the last hex digit is the one before it. The
        // swap below changes the digit whatever it was.
        char& c = text[text.size() - 2];
        c = c == '0' ? '1' : '0';
        return text;
    };
    // Limits are tried from both sides: 1025 lines is out of range, while 1024 passes that check
    // and fails when the file runs out. 18446744073709551616 is 2^64, one more than 64 bits hold.
    // Argon2 work is bounded as passes times memory, so at 8192 KiB the total of 4194304 KiB is
    // reached at 512 passes. A bad MAC reads as damage in a plain file but as a wrong passphrase
    // in a protected one.
    const Case cases[] = {
        {"CR LF line ends", crlf(v3_locked), true, ""},
        {"blank lines before the header", "\n \n" + v2_plain, false, ""},
        {"cut before the MAC", drop_last_line(v3_plain), false,
         putty_hint("the file ends before its `Private-MAC` line")},
        {"cut inside the private lines", v2_locked.substr(0, v2_locked.find("Private-Lines:") + 40), true,
         putty_hint("the file ends inside the private key lines")},
        {"a damaged MAC, plain", flip_last_mac_digit(v3_plain), false,
         putty_hint("its MAC does not match: the file is damaged")},
        {"a changed comment, plain", replace_line(v2_plain, "Comment:", "Comment: someone else's"), false,
         putty_hint("its MAC does not match: the file is damaged")},
        {"a damaged MAC, protected", flip_last_mac_digit(v3_locked), true, wrong_passphrase_text},
        {"a MAC of the wrong length", replace_line(v2_plain, "Private-MAC:", "Private-MAC: 00ff"), false,
         putty_hint("`Private-MAC` is not 20 bytes of hex")},
        {"a line count past 64 bits",
         replace_line(v3_plain, "Public-Lines:", "Public-Lines: 18446744073709551616"), false,
         putty_hint("`Public-Lines` is not a number from 0 to 1024")},
        {"a line count past the limit", replace_line(v3_plain, "Private-Lines:", "Private-Lines: 1025"),
         false, putty_hint("`Private-Lines` is not a number from 0 to 1024")},
        {"more lines than the file has", replace_line(v3_plain, "Private-Lines:", "Private-Lines: 1024"),
         false, putty_hint("the file ends inside the private key lines")},
        {"four GiB of Argon2 memory", replace_line(v3_locked, "Argon2-Memory:", "Argon2-Memory: 4194304"),
         true, putty_hint("it asks for 4194304 KiB of Argon2 memory; the limit is 262144 KiB")},
        {"billions of Argon2 passes", replace_line(v3_locked, "Argon2-Passes:", "Argon2-Passes: 4000000000"),
         true,
         putty_hint("it asks for 4000000000 Argon2 passes over 8192 KiB; the limit is 4194304 KiB in all")},
        {"no Argon2 passes", replace_line(v3_locked, "Argon2-Passes:", "Argon2-Passes: 0"), true,
         putty_hint("it asks for 0 Argon2 passes over 8192 KiB; the limit is 4194304 KiB in all")},
        {"a thousand Argon2 lanes",
         replace_line(v3_locked, "Argon2-Parallelism:", "Argon2-Parallelism: 1000"), true,
         putty_hint("Argon2 parallelism 1000 is outside 1 to 16")},
        {"a short Argon2 salt", replace_line(v3_locked, "Argon2-Salt:", "Argon2-Salt: 0102"), true,
         putty_hint("`Argon2-Salt` is not 8 to 64 bytes of hex")},
        {"an unknown key derivation", replace_line(v3_locked, "Key-Derivation:", "Key-Derivation: scrypt"),
         true, putty_hint("unknown key derivation `scrypt`")},
        {"format 1",
         replace_line(v2_plain, "PuTTY-User-Key-File-2:", "PuTTY-User-Key-File-1: ecdsa-sha2-nistp256"),
         false, putty_hint("file format `1` is not read (formats 2 and 3 are)")},
        {"an unknown cipher", replace_line(v2_locked, "Encryption:", "Encryption: aes128-ctr"), true,
         putty_hint("unknown encryption `aes128-ctr` (aes256-cbc or none expected)")},
        {"a public line count one short", replace_line(v3_plain, "Public-Lines: 2", "Public-Lines: 1"), false,
         putty_hint("expected the `Private-Lines` line")},
        {"public lines that are not base64",
         replace_line(v3_plain, "AAAAC3NzaC1lZDI1NTE5", "AAAA!3NzaC1lZDI1NTE5"), false,
         putty_hint("the public key lines are not base64")},
        {"a DSA key", dsa, false, putty_hint("key type `ssh-dss` is not read (RSA, ECDSA and Ed25519 are)")},
        // Hand-made files whose MAC matches: only the reader's own checks stand.
        {"a private length past the blob", sealed_v3("ssh-ed25519", ed25519_public, huge_length + "abcd"),
         false, putty_hint("the private key is malformed")},
        {"a public length past the blob",
         sealed_v3("ssh-ed25519", ssh_string("ssh-ed25519") + huge_length, "x"), false,
         putty_hint("the public key is malformed")},
        {"a header type other than the key's",
         sealed_v3("ssh-rsa", ed25519_public, ssh_string(std::string(32, 'k'))), false,
         putty_hint("the public key's type differs from the header's")},
        {"an ECDSA point off the curve", sealed_v3("ecdsa-sha2-nistp256", ecdsa_public, ssh_string("\x01")),
         false, putty_hint("the key inside is not valid")},
    };
    const SecretString passphrase(ppk_passphrase);
    for (const auto& c : cases) {
        const fs::path path = dir / "case.ppk";
        corvane::testing::write_file(path, c.text);
        // A null passphrase stands for none given, which is a different case from a wrong one.
        auto loaded = backend.load(path, c.with_passphrase ? &passphrase : nullptr);
        // Hints about the file itself are expected with the load prefix; the wrong-passphrase text
        // is compared as it stands.
        if (c.error.empty())
            EXPECT_TRUE(loaded.has_value()) << c.name << ": " << (loaded ? "" : loaded.error().message());
        else
            EXPECT_THAT(loaded, FailsWith(c.error.starts_with("this PuTTY")
                                              ? "could not parse the SSH key: " + c.error
                                              : c.error))
                << c.name;
    }
}

TEST_F(PuttyKeyTest, TheProbeHoldsAProtectedFileToTheArgon2Limits) {
    // Without a passphrase nothing is derived, but a file asking for more than
    // the reader allows is still told apart from one it could open.
    const std::string locked = read_text(key("ed25519-v3-locked.ppk"));
    // 262144 KiB is exactly the limit and must still be accepted. It also leaves room for at most
    // 16 passes within the 4194304 KiB total.
    corvane::testing::write_file(dir / "heavy.ppk",
                                 replace_line(locked, "Argon2-Memory:", "Argon2-Memory: 262144"));
    // The largest value that fits in 32 bits.
    corvane::testing::write_file(dir / "absurd.ppk",
                                 replace_line(locked, "Argon2-Memory:", "Argon2-Memory: 4294967295"));
    // The verdicts are compared whole, so an encrypted file must also come back with an empty
    // hint.
    EXPECT_EQ(backend.probe(dir / "heavy.ppk"), (KeyProbeVerdict{Status::encrypted, {}}));
    EXPECT_EQ(backend.probe(dir / "absurd.ppk"),
              (KeyProbeVerdict{
                  Status::unparseable,
                  putty_hint("it asks for 4294967295 KiB of Argon2 memory; the limit is 262144 KiB")}));
}

}  // namespace
}  // namespace corvane::auth
