/*
 * Exercises host key fingerprints and the TOML file that pins them to a host and port. The
 * fingerprint test compares against an independent tool's result for a freshly made key. The store
 * tests share a fixture that runs the asynchronous calls to completion one after another, then
 * look at the file, at the store's memory, or at a second store opened on the same path. They
 * cover saving, reading rules, refused files and a failed save; the last test covers how the
 * default path is picked from the environment.
 */
#include "ssh/host_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "ssh/tests/support.hpp"
#include "testing/block_on.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Fingerprint, MatchesOpenSshAndParsesOnlyItsOwnForm) {
    corvane::testing::TempDir dir;
    const auto key = test_peers::make_key(dir / "k", "ed25519");
    std::ifstream pub(key.string() + ".pub");
    std::string type, b64;
    // A .pub line is "type base64 comment"; `>>` stops at whitespace, so the comment is left
    // unread.
    pub >> type >> b64;
    // The wire encoding is the base64 field of the .pub line.
    const std::string wire = test_peers::run({"sh", "-c", "printf %s '" + b64 + "' | base64 -d"}).out;
    const auto f = Fingerprint::sha256(wire);
    EXPECT_EQ(f.to_string(), test_peers::key_fingerprint(key));
    // "SHA256:" is 7 characters, and a 32-byte digest takes 43 base64 characters once the `=`
    // padding is dropped.
    EXPECT_EQ(f.to_string().size(), 7u + 43u);
    EXPECT_EQ(Fingerprint::parse(f.to_string()), f);

    const std::string body = f.to_string().substr(7);
    // The bad forms vary one thing at a time: another hash name, lower case, no prefix, padding
    // added, 42 characters, a character outside base64 at the right length, and nothing at all.
    for (const std::string& bad : std::vector<std::string>{
             "SHA512:" + body, "sha256:" + body, body, "SHA256:" + body + "=", "SHA256:" + body.substr(1),
             "SHA256:" + body.substr(0, 42) + "!", std::string()})
        EXPECT_FALSE(Fingerprint::parse(bad).has_value()) << bad;
    EXPECT_FALSE(Fingerprint::sha256("a") == Fingerprint::sha256("b"));
}

class StoreTest : public ::testing::Test {
protected:
    std::expected<std::shared_ptr<HostKeyStore>, SshError> open(const fs::path& p) {
        return corvane::testing::block_on(runtime.executor(), HostKeyStore::open(p));
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is on disk before the next call. It doesn't create folders, so tests that write first
    // must make the parent themselves.
    void write(const std::string& text) { std::ofstream(path) << text; }
    std::string read() {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    rt::Runtime runtime{1, 2};
    corvane::testing::TempDir dir;
    // Must stay below `dir`, which its initializer uses. The two folders don't exist at the start,
    // so the first save has to create them.
    fs::path path = dir / "nested" / "more" / "known_hosts.toml";
    Fingerprint fp = Fingerprint::sha256("key one");
    Fingerprint other = Fingerprint::sha256("key two");
};

TEST_F(StoreTest, MissingFileIsEmptyAndTheFirstPinCreatesIt) {
    auto store = open(path);
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(run((*store)->insert("r1", 22, fp, "ssh-ed25519")).has_value());
    const std::string text = read();
    EXPECT_THAT(text, StartsWith(std::string(known_hosts_header) +
                                 "version = 1\n\n[[host]]\nhost = \"r1\"\nport = 22\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read back by a fresh store.
    auto again = open(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(run((*again)->lookup("r1", 22)).value(), fp);
}

TEST_F(StoreTest, PinsAreKeyedByExactHostAndPort) {
    auto store = *open(path);
    ASSERT_TRUE(run(store->insert("Router", 22, fp, "ssh-ed25519")).has_value());
    ASSERT_TRUE(run(store->insert("router", 22, other, "ssh-rsa")).has_value());
    ASSERT_TRUE(run(store->insert("Router", 2222, other, "ssh-rsa")).has_value());
    EXPECT_EQ(run(store->lookup("Router", 22)).value(), fp);
    EXPECT_EQ(run(store->lookup("router", 22)).value(), other);
    // An unknown pin is a successful lookup holding an empty optional, not an error, hence the
    // check after `value()`.
    EXPECT_FALSE(run(store->lookup("Router", 23)).value().has_value());
    // `insert` refuses a pin that exists, even with a different key; changing one takes `replace`.
    EXPECT_EQ(error_text(run(store->insert("Router", 22, other, "ssh-rsa"))),
              "known_hosts already contains an entry for Router:22");
    // Replace keeps the place in the list.
    ASSERT_TRUE(run(store->replace("Router", 22, other, "ssh-rsa")).has_value());
    const auto snap = run(store->snapshot());
    ASSERT_EQ(snap.host.size(), 3u);
    EXPECT_EQ(snap.host[0].fingerprint, other.to_string());
    // Replace of an unknown pin appends it.
    ASSERT_TRUE(run(store->replace("new", 1, fp, "ssh-ed25519")).has_value());
    EXPECT_EQ(run(store->snapshot()).host.back().host, "new");
}

TEST_F(StoreTest, ReadingRules) {
    fs::create_directories(path.parent_path());
    const std::string entry =
        "[[host]]\nhost = \"a\"\nport = 22\nfingerprint = \"" + fp.to_string() +
        "\"\nalgorithm = \"ssh-ed25519\"\nfirst_seen = \"2024-01-01T00:00:00Z\"\nnote = \"mine\"\n";
    struct Case {
        std::string text;
        std::string error;  // empty: opens
    };
    // An empty file with just the header, an unfamiliar version and an unknown key all open. The
    // failing rows lack `first_seen`, use port 65536 (one above the 16-bit limit), make `host` a
    // number instead of a list of tables, or break the TOML syntax.
    const Case cases[] = {
        {std::string(known_hosts_header), ""},
        {"version = 7\n", ""},
        {entry, ""},
        {"version = 1\n[[host]]\nhost = \"a\"\nport = 22\nfingerprint = \"x\"\nalgorithm = \"y\"\n",
         "parse: "},
        {"[[host]]\nhost = \"a\"\nport = 65536\nfingerprint = \"x\"\nalgorithm = \"y\"\nfirst_seen = \"z\"\n",
         "parse: "},
        {"host = 3\n", "parse: "},
        {"version = [\n", "parse: "},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto store = open(path);
        if (c.error.empty()) {
            EXPECT_TRUE(store.has_value()) << c.text << error_text(store);
        } else {
            EXPECT_THAT(error_text(store), StartsWith("known_hosts I/O at " + path.string() + ": " + c.error))
                << c.text;
        }
    }
    // Extra keys are read and dropped at the next save; version 7 becomes 1.
    write("version = 7\n# hand comment\n" + entry);
    auto store = *open(path);
    // Opening leaves the old text alone; this insert triggers the save that rewrites the file.
    ASSERT_TRUE(run(store->insert("b", 22, other, "ssh-rsa")).has_value());
    const std::string text = read();
    EXPECT_THAT(text, HasSubstr("version = 1\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("note")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hand comment")));
}

TEST_F(StoreTest, AnUnparseableFingerprintFailsTheLookup) {
    fs::create_directories(path.parent_path());
    write(
        "[[host]]\nhost = \"a\"\nport = 22\nfingerprint = \"SHA512:abc\"\nalgorithm = \"y\"\nfirst_seen = "
        "\"z\"\n");
    // Opening succeeds here, since the fingerprint is kept as text and its form is checked at
    // lookup.
    auto store = *open(path);
    EXPECT_EQ(error_text(run(store->lookup("a", 22))),
              "known_hosts I/O at " + path.string() + ": entry for a:22 has unparseable fingerprint");
}

TEST_F(StoreTest, OddFilesAreRefused) {
    fs::create_directories(path.parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_THAT(error_text(open(path)), StartsWith("known_hosts I/O at " + path.string() + ": io: "));
    fs::remove(path);
    // /dev/zero has no end, so reading it whole would not finish. Removing `path` afterwards
    // deletes the link, not the device.
    fs::create_symlink("/dev/zero", path);
    EXPECT_THAT(error_text(open(path)), StartsWith("known_hosts I/O at " + path.string() + ": io: "));
    fs::remove(path);
    // The bytes 0xff and 0xfe can't occur in UTF-8, which TOML requires, so this regular file gets
    // past reading and fails as a parse error.
    write("version = 1\n\xff\xfe");
    EXPECT_THAT(error_text(open(path)), StartsWith("known_hosts I/O at " + path.string() + ": parse: "));
}

TEST_F(StoreTest, AFailedWriteLeavesMemoryAsItWas) {
    auto store = *open(path);
    ASSERT_TRUE(run(store->insert("a", 22, fp, "ssh-ed25519")).has_value());
    // A folder where the file should be: the final rename fails.
    fs::remove(path);
    // A file can't be renamed over a directory, so the save gets as far as its last step and fails
    // there.
    fs::create_directories(path / "occupied");
    EXPECT_THAT(error_text(run(store->insert("b", 22, other, "ssh-ed25519"))),
                StartsWith("known_hosts I/O at " + path.string() + ": rename: "));
    EXPECT_TRUE(fs::is_directory(path / "occupied"));
    // The new pin must be absent from memory too, or the store would vouch for a key that was not
    // saved. "a" still resolves although its file is gone.
    EXPECT_FALSE(run(store->lookup("b", 22)).value().has_value());
    EXPECT_EQ(run(store->lookup("a", 22)).value(), fp);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path(), path) << entry.path();
}

TEST(DefaultPath, EnvironmentFirst) {
    ::setenv("CORVANE_KNOWN_HOSTS", "/some/where.toml", 1);
    // The variable gives the whole file path, used as is. It is unset before the next check
    // because it would otherwise win over `XDG_CONFIG_HOME`, which gives just the base folder.
    EXPECT_EQ(HostKeyStore::default_path().value(), fs::path("/some/where.toml"));
    ::unsetenv("CORVANE_KNOWN_HOSTS");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(HostKeyStore::default_path().value(), fs::path("/cfg/Corvane/known_hosts.toml"));
}

}  // namespace
}  // namespace corvane::ssh
