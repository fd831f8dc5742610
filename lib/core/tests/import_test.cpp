/*
 * Takes the connection import from raw bytes to the preview record, checking exact output at each
 * stage. Bytes are decoded to UTF-8 text, a reader for one format turns the text into connections
 * plus warnings, and the connections are then given unique ids and grouped into identities. The
 * SSH config reader hands back its result directly, while the CSV, XML and MobaXterm readers
 * return either a result or one error message for the whole input. Skipped entries show up as
 * warnings in file order. Tests that expand `~` hold a HomeEnv, because expansion reads the
 * process environment.
 */
#include "core/import/import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>

#include "core/import/preview.hpp"
#include "testing/expected.hpp"

namespace corvane::core::import {
namespace {

using corvane::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets HOME (and USERPROFILE) for one test, restoring both afterwards.
class HomeEnv {
public:
    // A null argument means "unset", which differs from an empty string: ExpandTilde relies on
    // both states. The change is process-wide, so an instance has to stay alive for as long as the
    // code under test may read the variables.
    HomeEnv(const char* home, const char* profile) {
        // Both old values are copied out before either variable changes. getenv returns a pointer
        // into the environment, which a later setenv or unsetenv may invalidate, so the pointer
        // itself could not be kept.
        save("HOME", m_home);
        save("USERPROFILE", m_profile);
        set("HOME", home);
        set("USERPROFILE", profile);
    }
    // An empty optional goes back as null, so a variable that did not exist before the test is
    // removed again instead of being left behind as an empty string.
    ~HomeEnv() {
        set("HOME", m_home ? m_home->c_str() : nullptr);
        set("USERPROFILE", m_profile ? m_profile->c_str() : nullptr);
    }

private:
    // Leaves the slot empty when the variable is not set, which the destructor later reads as
    // "unset it".
    static void save(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    // The last setenv argument, 1, makes it overwrite an existing value; with 0 a HOME already
    // present in the environment would win over the one the test asks for.
    static void set(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Empty optional: the variable was unset. Optional holding "": it was set to nothing.
    std::optional<std::string> m_home, m_profile;
};

// Fills in just the name and host. The other fields keep their defaults, and the analysis test
// depends on one of them: `auth` starts as AuthKind::unknown.
ImportedConnection conn(std::string name, std::string host) {
    ImportedConnection c;
    c.name = std::move(name);
    c.host = std::move(host);
    return c;
}

// Valid UTF-8 passes through with its byte-order mark kept as U+FEFF, so the readers have to
// accept that mark themselves; several of their tests begin with it.
TEST(ImportDecode, Utf8StaysAndAnythingElseIsWindows1252) {
    struct Case {
        std::string bytes, text;
    };
    // In the fourth case 0x80 cannot start a UTF-8 sequence, so C3 A9 is read as two Windows-1252
    // characters and 0x80 becomes the euro sign. The bytes 81, 8D, 8F, 90 and 9D have no
    // Windows-1252 character and become U+FFFD. The byte-order mark is a separate literal because
    // a hex escape would swallow the following "caf" as more digits.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xEF\xBB\xBF"
         "caf\xC3\xA9",
         "\uFEFF"
         "caf\u00e9"},
        {"caf\xE9", "caf\u00e9"},
        // One bad byte turns the whole file to Windows-1252, valid UTF-8 around it included.
        {"\xC3\xA9 \x80", "\u00c3\u00a9 \u20ac"},
        {"a\x81z\x9F", "a\uFFFDz\u0178"},
        {"\x8D\x8F\x90\x9D", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_import_bytes(c.bytes), c.text);
    }
}

TEST(ImportIds, SanitizeTokenAndId) {
    // Each replaced character gives its own hyphen, with no merging: "a - b" becomes "a---b".
    // Replacements at the front are dropped ("  .:x" gives "x"), but a hyphen really present there
    // stays ("-edge-" gives "-edge"). Hyphens at the end are trimmed in either case.
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"core sw 01", "core-sw-01"}, {"10.0.0.1", "10-0-0-1"}, {"  .:x", "x"},     {"\u00e9a", "a"},
        {"-edge-", "-edge"},          {"a - b", "a---b"},       {"a__b--", "a__b"}, {"", ""},
    };
    for (const auto& [in, out] : tokens) EXPECT_EQ(sanitize_token(in), out) << in;
    // The name is tried first, then the host, then the fixed word "device". "###" leaves nothing
    // usable after cleaning, so it counts as no name and the host "r1.lab" supplies the id.
    EXPECT_EQ(sanitize_id("", ""), "device");
    EXPECT_EQ(sanitize_id("###", "r1.lab"), "r1-lab");
    EXPECT_EQ(sanitize_id("edge_01", "x"), "edge_01");
}

// Uniqueness is checked against ids already handed out, not against the raw names. The second
// "core" takes "core-2", so the connection really named "core-2" becomes "core-2-2", and the next
// "core" has to step over to "core-3". The fallback "device" is numbered by the same rule.
TEST(ImportIds, RepeatedBasesGetSuffixesFromTheBase) {
    std::vector<ImportedConnection> cs = {conn("core", "h"),  conn("core", "h"),    conn("core-2", "h"),
                                          conn("core", "h"),  conn("", "10.0.0.1"), conn("", "..."),
                                          conn("###", "..."), conn("core", "h")};
    EXPECT_THAT(propose_ids(cs), ElementsAre("core", "core-2", "core-2-2", "core-3", "10-0-0-1", "device",
                                             "device-2", "core-4"));
}

TEST(ImportIds, ManyCopiesOfOneNameStayLinear) {
    // 100k copies: a search from -2 for each copy would take minutes.
    std::vector<ImportedConnection> cs(100000, conn("core", "h"));
    // Copy number n has about n taken ids ahead of it, so restarting the search each time would
    // cost roughly 100000 * 100000 / 2, or five billion, lookups. Remembering the next suffix for
    // each base avoids that.
    const auto ids = propose_ids(cs);
    EXPECT_EQ(ids.front(), "core");
    EXPECT_EQ(ids[1], "core-2");
    EXPECT_EQ(ids.back(), "core-100000");
}

TEST(ImportIds, ProposerGrowsPastItsFirstTable) {
    // Without a reservation the table starts small and grows many times over;
    // the ids stay those of the list form.
    std::vector<ImportedConnection> cs;
    // Every third entry is "core" and the others cycle through 700 names, which mixes one heavily
    // repeated base with many rarely repeated ones.
    for (int i = 0; i < 3000; ++i) cs.push_back(conn(i % 3 ? "r" + std::to_string(i % 700) : "core", "h"));
    IdProposer proposer;
    std::vector<std::string> one_by_one;
    for (const auto& c : cs) one_by_one.push_back(proposer.propose(c.name, c.host));
    // Proposing one at a time must match the list form, because a caller may use either and expect
    // the same ids for the same order of input.
    EXPECT_EQ(one_by_one, propose_ids(cs));
    // Index 3 is the second "core" after index 0. Index 701 gives 701 % 700 = 1, the same base as
    // index 1, hence "r1-2".
    EXPECT_EQ(one_by_one[3], "core-2");
    EXPECT_EQ(one_by_one[701], "r1-2");
}

TEST(ImportPaths, ExpandTilde) {
    {
        // The inner block ends this HomeEnv before the next one starts, so each saves and restores
        // the outer environment and not the other's values.
        HomeEnv env("/home/u", nullptr);
        EXPECT_EQ(expand_tilde("~"), "/home/u");
        EXPECT_EQ(expand_tilde("~/keys/id"), "/home/u/keys/id");
        // Only a bare `~` or one followed by a separator is expanded. `~alice` names another
        // user's home and stays as written, as does a `~` further along the path.
        EXPECT_EQ(expand_tilde("~alice/id"), "~alice/id");
        EXPECT_EQ(expand_tilde("/abs/~/x"), "/abs/~/x");
    }
    {
        HomeEnv env(nullptr, "/profile");
        // With HOME unset the profile directory is used. A backslash after the tilde also counts
        // as a separator, and the joined path gets a forward slash.
        EXPECT_EQ(expand_tilde("~\\k"), "/profile/k");
    }
    {
        // An empty HOME is set: USERPROFILE is not consulted.
        HomeEnv env("", "/profile");
        // With no usable home the text comes back unchanged; joining it to an empty home would
        // give "/k", an absolute path to somewhere else.
        EXPECT_EQ(expand_tilde("~/k"), "~/k");
    }
}

TEST(ImportPorts, PortTextRule) {
    // One leading plus is allowed, then digits to the very end. The value sets the limit and not
    // the length, so 22 behind twenty zeros is fine while 65536 is out of range. Zero is accepted
    // here, so a caller that needs a usable port must check for it.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"22", 22},
        {"+2222", 2222},
        {"0", 0},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"22abc", std::nullopt},
        {"2 2", std::nullopt},
        {"", std::nullopt},
        {"0000000000000000000022", 22}};
    for (const auto& [text, port] : cases) EXPECT_EQ(read_port(text), port) << text;
}

// The key is "user:", the username, "|" and the key path, unless a credential is named; then it is
// "cred:" and that name alone. Two connections with different usernames but one credential
// therefore share an identity.
TEST(ImportAnalysis, GroupsByIdentityInFirstSeenOrder) {
    auto a = conn("a", "h");
    a.username = "admin";
    auto b = a;
    auto anon = conn("c", "h");
    anon.auth = AuthKind::agent;
    auto keyed = conn("d", "h");
    keyed.username = "ops";
    keyed.key_path = "/k/id";
    keyed.auth = AuthKind::public_key_file;
    // Has a key path but asks for agent authentication, to show that the path still separates
    // identities through the key while the suggestion follows the authentication kind.
    auto agent_with_key = keyed;
    agent_with_key.username = "svc";
    agent_with_key.auth = AuthKind::agent;
    auto cred = conn("e", "h");
    cred.credential = "lab";
    cred.username = "whoever";
    auto cred2 = conn("f", "h");
    cred2.credential = "lab";
    cred2.auth = AuthKind::password;

    EXPECT_EQ(identity_key(a), "user:admin|");
    EXPECT_EQ(identity_key(anon), "user:|");
    EXPECT_EQ(identity_key(keyed), "user:ops|/k/id");
    EXPECT_EQ(identity_key(cred), "cred:lab");

    // Eight connections give five identities. `b` is a copy of `a`, and `a` is passed twice, so
    // "user:admin|" counts 3 while keeping the position of its first appearance.
    const auto ids = analyze({anon, a, keyed, b, agent_with_key, cred, cred2, a});
    ASSERT_EQ(ids.size(), 5u);
    // A missing username leaves the key's user part empty, and only the shown login turns into
    // "(default user)".
    EXPECT_EQ(ids[0], (ImportIdentity{
                          "user:|", "(default user)", 1, AuthKind::agent, SuggestedBackend::ssh_agent, {}}));
    EXPECT_EQ(ids[1],
              (ImportIdentity{"user:admin|", "admin", 3, AuthKind::unknown, SuggestedBackend::keyring, {}}));
    EXPECT_EQ(ids[2], (ImportIdentity{"user:ops|/k/id", "ops", 1, AuthKind::public_key_file,
                                      SuggestedBackend::ssh_key, "/k/id"}));
    // The key text contains "/k/id" but the key_path field stays empty, since an agent identity
    // does not read the file. Compare ids[2], where the file is the suggested backend and the path
    // is filled in.
    EXPECT_EQ(ids[3],
              (ImportIdentity{"user:svc|/k/id", "svc", 1, AuthKind::agent, SuggestedBackend::ssh_agent, {}}));
    // The first connection of an identity decides; the later password hint is not looked at.
    EXPECT_EQ(ids[4],
              (ImportIdentity{"cred:lab", "whoever", 2, AuthKind::unknown, SuggestedBackend::keyring, {}}));
}

// ---- OpenSSH ----

TEST(ImportSshConfig, BlocksKeywordsAndWarnings) {
    HomeEnv env("/home/u", nullptr);
    // Text before the first Host line, and the bodies of wildcard-only blocks, do not reach any
    // host: web1 has neither "global" nor "admin" as its user. A Match line closes the block above
    // it, so "rewritten" and "evil" do not touch m. A Host line without a pattern yields no
    // connection.
    const auto r = parse_ssh_config(
        "\xEF\xBB\xBFInclude a.conf\n"
        "User global\n"
        "Host *\n  User admin\n"
        "Host * !bastion\n"
        "Host web1 web2\r\n  HOSTNAME 10.1.1.1\r\n  include b.conf\r\n"
        "Host router\n  # HostName commented\n"
        "Host p\n  Port 2222\n  Port x\n"
        "Host q\n  Port +2222\n  IdentityFile ~/.ssh/id_ed25519\n  IdentityFile ~/.ssh/other\n"
        "  User one\n  User two\n  ProxyJump bastion\n  ProxyJump NONE\n"
        "Host r\n  hostName=10.0.0.5\n  Port 70000\n"
        "Host s\n  HostName = 10.0.0.6\n  User \"my user\"\n"
        "Host t\n  HostName %h.lab%%\n"
        "Host empty\n  HostName\n"
        "Host\n  HostName ignored\n"
        "Host m\n  HostName 10.0.0.7\nMatch host m\n  HostName rewritten\n  User evil\n"
        "include c.conf\n");
    std::vector<std::tuple<std::string, std::string, int, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>, AuthKind>>
        got;
    // Flattened to tuples so that one comparison covers the order, the number of hosts and seven
    // fields each.
    for (const auto& c : r.connections)
        got.emplace_back(c.name, c.host, c.port, c.username, c.jump_host, c.key_path, c.auth);
    using T = decltype(got)::value_type;
    const auto none = std::nullopt;
    // "Host web1 web2" gives one connection, named after its first pattern. In p the later
    // unreadable Port puts the default 22 back. In q the later User wins, the first IdentityFile
    // is kept, and "NONE" does not clear the earlier ProxyJump. In t, "%h" becomes the alias and
    // "%%" a single percent sign, giving "t.lab%". A HostName line without a value leaves the host
    // empty, unlike router, which has no such line and falls back to its alias.
    EXPECT_THAT(got, ElementsAre(T{"web1", "10.1.1.1", 22, none, none, none, AuthKind::agent},
                                 T{"router", "router", 22, none, none, none, AuthKind::agent},
                                 T{"p", "p", 22, none, none, none, AuthKind::agent},
                                 T{"q", "q", 2222, "two", "bastion", "/home/u/.ssh/id_ed25519",
                                   AuthKind::public_key_file},
                                 T{"r", "10.0.0.5", 22, none, none, none, AuthKind::agent},
                                 T{"s", "10.0.0.6", 22, "my user", none, none, AuthKind::agent},
                                 T{"t", "t.lab%", 22, none, none, none, AuthKind::agent},
                                 T{"empty", "", 22, none, none, none, AuthKind::agent},
                                 T{"m", "10.0.0.7", 22, none, none, none, AuthKind::agent}));
    // Includes are counted over the whole file in any letter case: one before the first Host, one
    // inside web1 and one after the Match block. They are reported once, after the wildcard
    // warnings.
    EXPECT_THAT(r.warnings,
                ElementsAre("skipped wildcard-only `Host *` (a defaults block, not a host)",
                            "skipped wildcard-only `Host * !bastion` (a defaults block, not a host)",
                            "3 `Include` directive(s) not followed — only the chosen file was read"));
}

// ---- CSV ----

TEST(ImportCsv, ColumnsRowsAndHints) {
    HomeEnv env("/home/u", nullptr);
    // Header names match in any letter case and unknown columns such as "extra" are ignored. Rows
    // may be shorter than the header; missing cells count as empty.
    const auto r = parse_csv(
        "\xEF\xBB\xBFHOST,Name,Port,id,user,username,Vendor,group,identity_file,key_path,extra\r\n"
        "10.0.0.1,,2200,i1,u,admin,cisco_nxos,Core/Site A,/x,~/.ssh/id_rsa,z\r\n"
        ",nohost\n"
        "\n\n"
        "\"10.0.0.3\" , core-1 ,22abc\n"
        "\"a,b\",\"x\"\"y\",-1\n"
        "short\n"
        "\"multi\nline\",m,+2222\n"
        "  \n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->connections.size(), 5u);
    const auto& c0 = r->connections[0];
    // The name cell is empty, and the host stands in for it even though the id column holds "i1".
    // The id column serves as the name only when there is no name column, as the next test shows.
    EXPECT_EQ(c0.name, "10.0.0.1");
    EXPECT_EQ(c0.port, 2200);
    // Both "user" and "username" are present, and "username" wins although it comes later. In the
    // same way "key_path" wins over "identity_file", whose value here is "/x".
    EXPECT_EQ(c0.username, "admin");
    EXPECT_EQ(c0.vendor, "cisco_nxos");
    EXPECT_EQ(c0.group, "Core/Site A");
    EXPECT_EQ(c0.key_path, std::string("/home/u/.ssh/id_rsa"));
    // CSV has no authentication column in this sample; the key path alone leads to this hint, and
    // a row without one stays unknown.
    EXPECT_EQ(c0.auth, AuthKind::public_key_file);
    EXPECT_EQ(r->connections[1].host, "10.0.0.3");
    EXPECT_EQ(r->connections[1].name, "core-1");
    // "22abc" is not read as far as it goes: text that fails the port rule gives the default 22
    // and the row is kept.
    EXPECT_EQ(r->connections[1].port, 22);
    EXPECT_EQ(r->connections[1].auth, AuthKind::unknown);
    EXPECT_EQ(r->connections[2].host, "a,b");
    // Inside a quoted field a doubled quote stands for one quote, and commas or line breaks are
    // plain text.
    EXPECT_EQ(r->connections[2].name, "x\"y");
    EXPECT_EQ(r->connections[3].name, "short");
    EXPECT_EQ(r->connections[4].host, "multi\nline");
    EXPECT_EQ(r->connections[4].port, 2222);
    // Row numbers count records: blank lines are none, a quoted line break does not advance.
    EXPECT_THAT(r->warnings, ElementsAre("row 3: skipped (no host)", "row 8: skipped (no host)"));
}

TEST(ImportCsv, NameFallsBackToIdAndKeyColumnsByPreference) {
    auto r = parse_csv("id,host,identityfile\nr1,h1,/k\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->connections[0].name, "r1");
    EXPECT_EQ(r->connections[0].key_path, std::string("/k"));
    // A header with no rows is a success with no connections, not an error.
    r = parse_csv("host\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(r->connections, IsEmpty());
}

TEST(ImportCsv, Refusals) {
    EXPECT_THAT(parse_csv("name,port\nx,1\n"), FailsWith("CSV parse error: missing required `host` column"));
    EXPECT_THAT(parse_csv(""), FailsWith("CSV parse error: missing required `host` column"));
    // The open quote runs to the end of the input, so the header never completes and the message
    // names the header row instead of a row number.
    EXPECT_THAT(
        parse_csv("\"host,name\n"),
        FailsWith("CSV parse error: could not read header row: unterminated quoted field at the end of "
                  "the file"));
    // The row "a" was readable, yet the result is an error: an open quote makes everything after
    // it doubtful, so no partial list is returned. The header counts as row 1, "a" as row 2 and
    // the open record as row 3.
    EXPECT_THAT(parse_csv("host\na\n\"b\nc\n"),
                FailsWith("CSV parse error: row 3: unterminated quoted field at the end of the file"));
}

// ---- SecureCRT ----

constexpr std::string_view securecrt_fixture = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<VanDyke version="3.0">
  <key name="Credentials">
    <key name="ops">
      <string name="Username">opsuser</string>
      <string name="Identity Filename V2">~/keys/ops</string>
      <string name="SSH2 Authentications V2">publickey,password</string>
    </key>
  </key>
  <key name="Sessions">
    <key name="Default"><string name="Hostname">never</string><string name="Protocol Name">SSH2</string></key>
    <key name="Lab">
      <key name="Core/West">
        <key name="a/b">
          <string name="Hostname">10.0.0.1</string>
          <string name="Protocol Name">SSH2</string>
          <dword name="[SSH2] Port">00000022</dword>
          <string name="Firewall Name">Session:bastion</string>
          <string name="Credential Title">ops</string>
          <string name="Username">mine</string>
          <string name="Password">never-read</string>
        </key>
        <key name="Default_RDP"><string name="Hostname">never</string></key>
      </key>
      <key name="tel"><string name="Hostname">t1</string><string name="Protocol Name">Telnet</string></key>
    </key>
    <key name="noproto"><string name="Hostname">t2</string></key>
    <key name="emptyfolder"></key>
    <key name="top">
      <string name="Hostname">192.0.2.1</string>
      <string name="Protocol Name">SSH2</string>
      <dword name="[SSH2] Port">70000</dword>
      <string name="Firewall Name">None</string>
      <string name="SSH2 Authentications V2"> , gssapi,publickey</string>
    </key>
    <key name="pw">
      <string name="Hostname">192.0.2.2</string>
      <string name="Protocol Name">SSH2</string>
      <dword name="[SSH2] Port">2222</dword>
      <string name="SSH2 Authentications V2">keyboard-interactive</string>
      <string name="Credential Title">missing</string>
    </key>
  </key>
</VanDyke>
)";

// A key holding a hostname is a session, and other keys are folders walked in document order. The
// Default and Default_RDP entries are templates, dropped without a warning, as is the empty
// folder.
TEST(ImportSecureCrt, SessionsFoldersAndCredentials) {
    HomeEnv env("/home/u", nullptr);
    const auto r = parse_securecrt(securecrt_fixture);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->connections.size(), 3u);
    const auto& a = r->connections[0];
    EXPECT_EQ(a.name, "a/b");
    // A slash separates folder levels in the group, so the one inside the folder name "Core/West"
    // becomes a hyphen. The session name is not a path and keeps its slash.
    EXPECT_EQ(a.group, "Lab/Core-West");
    // The dword text "00000022" is read as decimal digits; read as hexadecimal it would be port
    // 34.
    EXPECT_EQ(a.port, 22);
    EXPECT_EQ(a.jump_host, "Session:bastion");
    // The session's own username beats the credential's "opsuser". The key path and the
    // authentication methods are missing from the session and so come from the credential.
    EXPECT_EQ(a.username, "mine");
    EXPECT_EQ(a.key_path, std::string("/home/u/keys/ops"));
    EXPECT_EQ(a.auth, AuthKind::public_key_file);
    EXPECT_EQ(identity_key(a), "cred:ops");
    const auto& top = r->connections[1];
    EXPECT_EQ(top.group, std::nullopt);
    EXPECT_EQ(top.port, 22);
    // "None" in the firewall field means no jump host, while "Session:bastion" above is kept with
    // its prefix.
    EXPECT_EQ(top.jump_host, std::nullopt);
    EXPECT_EQ(top.auth, AuthKind::unknown);
    EXPECT_EQ(r->connections[2].port, 2222);
    EXPECT_EQ(r->connections[2].auth, AuthKind::password);
    // The title is kept although no such credential is defined in the file, so sessions sharing it
    // can still be grouped.
    EXPECT_EQ(r->connections[2].credential, "missing");
    EXPECT_THAT(r->warnings, ElementsAre("skipped non-SSH session 'tel' (protocol: Telnet)",
                                         "skipped non-SSH session 'noproto' (protocol: ?)"));
}

// The first listed method decides if it is recognised: "publickey" means the key file when there
// is one and the agent otherwise. With an unrecognised first method, a key path still suggests the
// key file; without one the hint stays unknown. Method names are compared with their letter case,
// so "PublicKey" is not recognised.
TEST(ImportSecureCrt, AuthenticationHintFromTheFirstMethod) {
    struct Case {
        std::string methods;
        bool key;
        AuthKind hint;
    };
    const std::vector<Case> cases = {
        {"publickey,password", true, AuthKind::public_key_file},
        {"publickey,password", false, AuthKind::agent},
        {"password,publickey", true, AuthKind::password},
        {"gssapi,publickey", false, AuthKind::unknown},
        {"gssapi,publickey", true, AuthKind::public_key_file},
        {"PublicKey", false, AuthKind::unknown},
    };
    for (const auto& c : cases) {
        const std::string key = c.key ? R"(<string name="Identity Filename V2">/k</string>)" : "";
        const auto text =
            R"(<VanDyke><key name="Sessions"><key name="s"><string name="Hostname">h</string>)"
            R"(<string name="Protocol Name">SSH2</string><string name="SSH2 Authentications V2">)" +
            c.methods + "</string>" + key + "</key></key></VanDyke>";
        const auto r = parse_securecrt(text);
        ASSERT_TRUE(r.has_value());
        // `at` throws on an empty list, so a lost connection fails the test instead of reading out
        // of bounds.
        EXPECT_EQ(r->connections.at(0).auth, c.hint) << c.methods << " " << c.key;
    }
}

// ---- XML hardening and refusals, both XML readers ----

TEST(ImportXml, RefusalsAndHostileDocuments) {
    // The opening two tags take 30 characters and each folder tag 14. Levels 3 to 512 hold 510
    // folders, so the 511th ends at 30 + 511 * 14 = 7184, and the error points to the next column,
    // 7185. The refusal therefore comes at the first level too many, with thousands of tags still
    // unread.
    std::string nested = "<VanDyke><key name=\"Sessions\">";
    for (int i = 0; i < 5000; ++i) nested += "<key name=\"f\">";
    // The error at column 37 is the "[" that opens the internal subset, so parsing stops before
    // any entity is declared, let alone expanded.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
        "\"&lol;&lol;&lol;&lol;&lol;\">]><VanDyke>&lol2;</VanDyke>";
    struct Case {
        std::string text;
        // Both readers share this signature, so one table can cover rules that must hold for each.
        ImportResult (*reader)(std::string_view);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"<Other/>", &parse_securecrt, "XML parse error: not a SecureCRT config (missing <VanDyke> root)"},
        {"<VanDyke/>", &parse_securecrt, "nothing importable found: no <key name=\"Sessions\"> dictionary"},
        {"<Other/>", &parse_mtputty,
         "XML parse error: not an MTPuTTY server list (expected a <Servers> or <MTPutty> root)"},
        {"<MTPutty/>", &parse_mtputty, "nothing importable found: no <Servers> element"},
        {laughs, &parse_securecrt, "XML parse error: document type declarations are not allowed at 1:37"},
        {"<!DOCTYPE Servers SYSTEM \"file:///etc/passwd\"><Servers/>", &parse_mtputty,
         "XML parse error: document type declarations are not allowed at 1:46"},
        {nested, &parse_securecrt, "XML parse error: elements nested deeper than 512 levels at 1:7185"},
        {"<VanDyke>", &parse_securecrt, "XML parse error: no element found at 1:10"},
        {"", &parse_mtputty, "XML parse error: no element found at 1:1"},
    };
    for (const auto& c : cases) {
        // The nested document is about 70,000 characters long; only its start goes into the
        // failure output.
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_THAT(c.reader(c.text), FailsWith(c.message));
    }
}

TEST(ImportXml, DeclaredEncodingDoesNotDecodeAgain) {
    // The text is already UTF-8; a declaration naming another encoding must not
    // turn "é" into two characters, and a byte-order mark is accepted.
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1252\"?>"
        "<Servers><G><Node Type=\"1\"><DisplayName>caf\xC3\xA9</DisplayName>"
        "<ServerName>h</ServerName></Node></G></Servers>";
    const auto r = parse_mtputty(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->connections.at(0).name, "caf\u00e9");
}

// ---- MTPuTTY ----

constexpr std::string_view mtputty_fixture = R"(<?xml version="1.0" encoding="utf-8"?>
<MTPutty version="1.0">
  <Servers>
    <Node Type="1"><ServerName>direct</ServerName></Node>
    <Putty>
      <Node Type="1">
        <DisplayName>plain</DisplayName>
        <ServerName>10.0.0.5</ServerName>
      </Node>
      <Node Type="0">
        <DisplayName>Site A/B</DisplayName>
        <Node><DisplayName>Inner</DisplayName>
          <Node Type="1">
            <DisplayName>cl</DisplayName>
            <CLParams>-ssh admin@10.0.0.9 -P 2200 -i ~/k.pem</CLParams>
            <Password>secret</Password>
          </Node>
        </Node>
        <Node Type="1">
          <DisplayName>lwins</DisplayName>
          <CLParams>-l ops root@h</CLParams>
          <Port>abc</Port>
          <PlainPassword>pw</PlainPassword>
        </Node>
      </Node>
      <Node Type="1"><DisplayName>saved</DisplayName><SavedSession>Prod</SavedSession><CLParams>-load Prod</CLParams></Node>
      <Node Type="1"><DisplayName>nohost</DisplayName><SavedSession></SavedSession></Node>
      <Node Type="1"><DisplayName>tel</DisplayName><ServerName>t</ServerName><PuttyConType>2</PuttyConType></Node>
      <Node Type="1"><DisplayName>seven</DisplayName><ServerName>t</ServerName><PuttyConType>7</PuttyConType></Node>
      <Node Type="1"><DisplayName>ports</DisplayName><ServerName>p</ServerName><Port>2222</Port>
        <CLParams>-P 2200</CLParams><Password> </Password><PuttyConType>4</PuttyConType></Node>
    </Putty>
  </Servers>
</MTPutty>
)";

// Only nodes below a group element such as <Putty> count: "direct", placed straight under
// <Servers>, gives neither a connection nor a warning. A node without a Type attribute, like
// "Inner", acts as a folder.
TEST(ImportMtputty, ServersFoldersAndCommandLines) {
    HomeEnv env("/home/u", nullptr);
    const auto r = parse_mtputty(mtputty_fixture);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->connections.size(), 4u);
    const auto& plain = r->connections[0];
    EXPECT_EQ(plain.name, "plain");
    EXPECT_EQ(plain.port, 22);
    EXPECT_EQ(plain.auth, AuthKind::unknown);
    EXPECT_EQ(plain.group, std::nullopt);
    const auto& cl = r->connections[1];
    // Host, user, port and key all come from the command line here, as the node has no ServerName.
    // The key file also outranks the stored password in the hint.
    EXPECT_EQ(cl.host, "10.0.0.9");
    EXPECT_EQ(cl.username, "admin");
    EXPECT_EQ(cl.port, 2200);
    EXPECT_EQ(cl.key_path, std::string("/home/u/k.pem"));
    EXPECT_EQ(cl.auth, AuthKind::public_key_file);
    EXPECT_EQ(cl.group, "Site A-B/Inner");
    const auto& lw = r->connections[2];
    // An explicit "-l ops" beats the user in "root@h", whose host part is still used.
    EXPECT_EQ(lw.username, "ops");
    EXPECT_EQ(lw.host, "h");
    EXPECT_EQ(lw.port, 22);
    EXPECT_EQ(lw.auth, AuthKind::password);
    EXPECT_EQ(lw.group, "Site A-B");
    const auto& ports = r->connections[3];
    // The Port element beats "-P 2200" on the command line. A Password holding only a space counts
    // as none, so the hint stays unknown.
    EXPECT_EQ(ports.port, 2222);
    EXPECT_EQ(ports.auth, AuthKind::unknown);
    // A saved session is named in its warning because the file lacks its host; an empty
    // SavedSession falls through to the plain "no host". Connection types without a known name are
    // shown by number.
    EXPECT_THAT(
        r->warnings,
        ElementsAre("skipped 'saved': its connection details live in the PuTTY saved session 'Prod' "
                    "(Windows registry), not in mtputty.xml",
                    "skipped 'nohost': no host", "skipped non-SSH server 'tel' (connection type: telnet)",
                    "skipped non-SSH server 'seven' (connection type: 7)"));
}

// ---- MobaXterm ----

// One bookmark line: field 0, the fields from 1, and field 14 when given.
std::string bookmark(std::string_view name, std::vector<std::string> fields, std::string key_file = "") {
    // Padding to 14 entries fills indexes 0 to 13, so the key file lands at index 14. A caller
    // passing more than 14 fields along with a key would lose the extra ones.
    if (!key_file.empty()) {
        fields.resize(14);
        fields.push_back(std::move(key_file));
    }
    std::string line(name);
    line += "=";
    // The separator goes before every field but the first, so field 0 follows the equals sign
    // directly.
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "%" : "") + fields[i];
    return line + "\r\n";
}

// Only [Bookmarks] and its numbered sections are read. The second number of field 0 selects the
// session type: 0 is imported, others are skipped with a warning. Lines without an equals sign,
// comments and values that do not look like a bookmark are passed over silently.
TEST(ImportMobaXterm, BookmarksFoldersAndTypes) {
    const std::string text =
        std::string("\xEF\xBB\xBF[Bookmarks]\r\n") +
        "SubRep=\r\nImgNum=42\r\n"
        "core-sw= #109#0%10.0.0.1%22%admin\r\n"
        "[Misc]\r\nx= #109#0%ignored\r\n"
        "[Bookmarks_1]\r\n"
        "SubRep=Sites\\London\r\n" +
        bookmark("a__PTVIRG__b", {"#109#0", "10.0.0.1__PERCENT__eth0", "abc"}, "C:\\keys\\id_rsa") +
        "rdp=#91#4%h\r\nmosh=#128#10%h\r\nodd=#1#8%h\r\n"
        "nohost=#109#0\r\nemptyhost=#109#0% %22\r\n"
        "; comment\r\n# comment\r\nno equals here\r\nnotabookmark=plain\r\n" +
        bookmark("k", {"#109#0", "h2", "2222"}, "_CurrentDrive_:\\keys\\id") +
        bookmark("bare", {"#109#0", "h3"}, "id_rsa") +
        "[Bookmarks_2]\r\n"
        "nogroup=#109#0%h4\r\n";
    const auto r = parse_mobaxterm(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->connections.size(), 5u);
    const auto& c = r->connections[0];
    EXPECT_EQ(c.name, "core-sw");
    EXPECT_EQ(c.host, "10.0.0.1");
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.group, std::nullopt);
    EXPECT_EQ(c.auth, AuthKind::unknown);
    const auto& esc = r->connections[1];
    EXPECT_EQ(esc.name, "a;b");
    EXPECT_EQ(esc.host, "10.0.0.1%eth0");
    EXPECT_EQ(esc.port, 22);
    EXPECT_EQ(esc.group, "Sites/London");
    EXPECT_EQ(esc.key_path, std::string("C:\\keys\\id_rsa"));
    EXPECT_EQ(esc.auth, AuthKind::public_key_file);
    EXPECT_EQ(r->connections[2].port, 2222);
    // The "_CurrentDrive_" placeholder becomes drive C. A bare file name such as "id_rsa" gives no
    // key path, as there is no folder to resolve it against.
    EXPECT_EQ(r->connections[2].key_path, std::string("C:\\keys\\id"));
    EXPECT_EQ(r->connections[3].key_path, std::nullopt);
    // The folder belongs to its own section: [Bookmarks_2] has no SubRep line, so "Sites/London"
    // must not carry over.
    EXPECT_EQ(r->connections[4].group, std::nullopt);
    EXPECT_THAT(r->warnings,
                ElementsAre("skipped non-SSH session 'rdp' (RDP)", "skipped non-SSH session 'mosh' (mosh)",
                            "skipped non-SSH session 'odd' (session type 8)", "skipped 'nohost': no host",
                            "skipped 'emptyhost': no host"));
}

TEST(ImportMobaXterm, SectionsDecideWhatIsImportable) {
    // A missing bookmarks section suggests the wrong file and is an error; a section that is
    // present but empty is a valid result with no connections.
    EXPECT_THAT(parse_mobaxterm("[Settings]\nx=1\n"),
                FailsWith("nothing importable found: no [Bookmarks] section found (not a MobaXterm.ini / "
                          ".mxtsessions file?)"));
    const auto empty = parse_mobaxterm("[Bookmarks]\n");
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(empty->connections, IsEmpty());
    // Windows-1252 folder and host names stay readable once decoded.
    const auto r = parse_mobaxterm(decode_import_bytes("[Bookmarks]\nSubRep=Z\xFCrich\nr=#1#0%h\xE9te\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->connections.at(0).group, "Z\u00fcrich");
    EXPECT_EQ(r->connections.at(0).host, "h\u00e9te");
}

// ---- the preview record ----

TEST(ImportPreviewRecord, RowsIdentitiesAndText) {
    // The quote in `h"3` is not at the start of its field, so it is ordinary text, and the JSON
    // below has to escape it.
    auto p = build_preview(ImportSource::csv, "name,host,vendor\ncore,h1,junos\ncore,h2,\ncore,h\"3,\n");
    ASSERT_TRUE(p.has_value());
    // The caller supplies the test for ids already in use. Only the exact id "core" is marked;
    // "core-2" and "core-3" are different ids.
    mark_collisions(*p, [](std::string_view id) { return id == "core"; });
    // The text is compared byte for byte, so key order and explicit nulls are part of the
    // contract. An empty vendor becomes "unknown", not null. The identities line uses the
    // delimiter `json` because "(default user)" contains the characters that would end a plain raw
    // string.
    EXPECT_EQ(
        p->json_text(),
        R"({"rows":[)"
        R"({"id":"core","host":"h1","port":22,"username":null,"vendor":"junos","group":null,"jump_host":null,"identity_key":"user:|","collides":true,"refused":null},)"
        R"({"id":"core-2","host":"h2","port":22,"username":null,"vendor":"unknown","group":null,"jump_host":null,"identity_key":"user:|","collides":false,"refused":null},)"
        R"({"id":"core-3","host":"h\"3","port":22,"username":null,"vendor":"unknown","group":null,"jump_host":null,"identity_key":"user:|","collides":false,"refused":null}],)"
        R"json("identities":[{"key":"user:|","login":"(default user)","count":3,"auth_kind":"unknown","suggested_backend":"keyring","key_path":null}],)json"
        R"("warnings":[]})");
    // The Json conversion and json_text must yield identical text, so a field added to one is
    // needed in the other as well.
    Json tree = *p;
    EXPECT_EQ(tree.dump(), p->json_text());
    EXPECT_THAT(build_preview(ImportSource::moba_xterm, "x"),
                FailsWith(::testing::StartsWith("nothing importable found:")));
}

TEST(ImportPreviewRecord, CsvIsDecodedFirstAndFailsWhole) {
    // Windows-1252 bytes give the rows of their decoded text.
    const auto cp1252 = build_preview(ImportSource::csv, "host,name,group\nh1,caf\xE9,\x80\n\nh2,x,\n");
    const auto utf8 = build_preview(ImportSource::csv, "host,name,group\nh1,caf\u00e9,\u20ac\n\nh2,x,\n");
    ASSERT_TRUE(cp1252.has_value());
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(cp1252->json_text(), utf8->json_text());
    ASSERT_EQ(cp1252->rows.size(), 2u);
    // The id loses its trailing é while the group keeps the euro sign: only ids are reduced to the
    // plain character set.
    EXPECT_EQ(cp1252->rows[0].id, "caf");
    EXPECT_EQ(cp1252->rows[0].group, "\u20ac");
    // A bad record after good ones is the whole preview's error.
    EXPECT_THAT(build_preview(ImportSource::csv, "host\na\nb\n\"c\n"),
                FailsWith("CSV parse error: row 4: unterminated quoted field at the end of the file"));
}

}  // namespace
}  // namespace corvane::core::import
