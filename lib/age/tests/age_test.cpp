/*
 * Tests the passphrase encryption in three ways: round trips through the writer and the reader,
 * altered or foreign input that the reader must refuse with an exact message, and exchange of
 * files in both directions with the real age tool. One shared passphrase serves them all. Most
 * cases use a tiny work factor to keep scrypt cheap, and text sizes are picked around the 64 KiB
 * chunk size.
 */
#include "age/age.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::age {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const core::SecretString passphrase("correct horse battery staple");

// The letters repeat every 23 bytes, which does not divide 65536, so neighbouring chunks start on
// different letters and a swapped or repeated chunk shows up.
std::string text_of_size(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// Runs the real age tool, typing the passphrase on its terminal.
test_peers::Output age_cli(const std::vector<std::string>& args) {
    // The script takes the passphrase as its first argument; what follows are the tool's own
    // arguments.
    std::vector<std::string> argv{CORVANE_SOURCE_DIR "/lib/age/tests/age_cli.py",
                                  std::string(passphrase.view())};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_peers::run(argv);
}

// Size 0 gives a lone empty chunk, 65536 and 131072 a full last chunk, and 65537 a last chunk of
// one byte.
TEST(Age, RoundTripsAtChunkBoundaries) {
    // Low work factor: these cases are about the stream, not the key derivation.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 200000u}) {
        const std::string text = text_of_size(size);
        auto file = encrypt_with_passphrase(text, passphrase, 2);
        ASSERT_TRUE(file.has_value()) << size;
        EXPECT_THAT(*file, StartsWith("age-encryption.org/v1\n-> scrypt "));
        EXPECT_THAT(decrypt_with_passphrase(*file, passphrase), HasValue(text)) << size;
    }
}

TEST(Age, RefusesWrongPassphrasesTamperingAndForeignFiles) {
    // Gives one full chunk and a last one of 4464 bytes.
    const std::string text = text_of_size(70000);
    auto file = encrypt_with_passphrase(text, passphrase, 2);
    ASSERT_TRUE(file.has_value());
    EXPECT_THAT(decrypt_with_passphrase(*file, core::SecretString("wrong")),
                FailsWith("incorrect passphrase"));

    // Offset of the "---" itself, so the text before it ends with the newline of the stanza body.
    const std::size_t header_end = file->find("\n---") + 1;
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    std::string flipped_payload = *file;
    // 100 bytes from the end falls inside the ciphertext of the last chunk.
    flipped_payload[flipped_payload.size() - 100] ^= 1;
    std::string truncated = file->substr(0, file->size() - 65536 - 16);  // the last chunk gone
    // The junk joins the last chunk, so its bytes are taken for the tag.
    std::string extended = *file + std::string(16, '\0');
    std::string header_edit = *file;
    // The edited number changes the derived key, so unwrapping fails before the header MAC is
    // reached.
    header_edit.replace(header_edit.find(" 2\n"), 3, " 3\n");
    // Well-formed in every line, so it parses and is refused for its recipient type alone.
    std::string other_recipient =
        "age-encryption.org/v1\n-> X25519 abc\n" + std::string(43, 'A') + "\n" + file->substr(header_end);
    const std::vector<Case> cases{
        {"payload bit", flipped_payload, "the file is damaged: payload authentication failed"},
        {"last chunk cut", truncated, "the file is damaged: payload authentication failed"},
        {"junk appended", extended, "the file is damaged: payload authentication failed"},
        {"work factor edited", header_edit, "incorrect passphrase"},
        {"not age", "hello", "not a readable age file: not an age file"},
        {"header only", file->substr(0, header_end), "not a readable age file: header ends early"},
        {"other recipient", other_recipient, "the file is not encrypted with a passphrase"},
        {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\n", "not a readable age file: not an age file"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(decrypt_with_passphrase(c.file, passphrase), FailsWith(c.error)) << c.name;

    auto costly = encrypt_with_passphrase("x", passphrase, 10);
    ASSERT_TRUE(costly.has_value());
    // The file asks for 10 and the cap is 9, so it is refused before any key derivation.
    EXPECT_THAT(decrypt_with_passphrase(*costly, passphrase, 9),
                FailsWith("scrypt work factor 10 is above the accepted maximum"));
}

TEST(Age, NonCanonicalBase64IsRefused) {
    auto file = encrypt_with_passphrase("x", passphrase, 2);
    ASSERT_TRUE(file.has_value());
    // The MAC's last character carries two unused bits; setting one makes a
    // second spelling of the same bytes, which the format forbids.
    const std::size_t mac_end = file->find('\n', file->find("\n--- ") + 1);
    std::string odd = *file;
    char& last = odd[mac_end - 1];
    // The 43rd character of a 32-byte value holds four data bits, so its base64 index is a
    // multiple of four. The next character sets the lowest unused bit: Y (24) becomes Z (25).
    last = last == 'A' ? 'B' : (last == 'a' ? 'b' : static_cast<char>(last + 1));
    EXPECT_THAT(decrypt_with_passphrase(odd, passphrase), FailsWith(HasSubstr("not a readable age file")));
}

class AgeTool : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
};

TEST_F(AgeTool, ItsFilesDecryptWithOurs) {
    // Three chunks, ending in non-ASCII bytes that must come through unchanged.
    const std::string text = text_of_size(150000) + "\n\xE2\x82\xAC end\n";
    write_file(dir / "plain.txt", text);
    auto made = age_cli({"-p", "-o", (dir / "their.age").string(), (dir / "plain.txt").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_THAT(decrypt_with_passphrase(read_file(dir / "their.age"), passphrase), HasValue(text));
}

TEST_F(AgeTool, OursDecryptWithIts) {
    // The default work factor once; the stream cases at a cheaper one.
    for (auto [size, work_factor] : {std::pair{100000u, default_work_factor}, {0u, 10u}, {65536u, 10u}}) {
        const std::string text = text_of_size(size);
        auto file = encrypt_with_passphrase(text, passphrase, work_factor);
        ASSERT_TRUE(file.has_value());
        write_file(dir / "our.age", *file);
        // The tool creates its output only when it writes something.
        const auto out = dir / ("out-" + std::to_string(size));
        auto opened = age_cli({"-d", "-o", out.string(), (dir / "our.age").string()});
        ASSERT_EQ(opened.status, 0) << size << opened.err;
        EXPECT_EQ(std::filesystem::exists(out) ? read_file(out) : std::string(), text) << size;
    }
}

}  // namespace
}  // namespace corvane::age
