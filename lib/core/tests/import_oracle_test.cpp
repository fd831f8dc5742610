// The readers against outside oracles: OpenSSH's own `ssh -G` for the client
// configuration, Python's csv module for the CSV dialect and the decoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/import/import.hpp"
#include "core/json.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core::import {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

// Runs the command through the shell and returns its standard output. If it cannot be started the
// result is empty, and the exit status is not reported, so callers have to judge by the output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Free of what the reader deliberately does not follow: repeated keywords,
// `Host *` defaults, Include, and a Match that applies.
constexpr std::string_view ssh_fixture = R"(# lab hosts
Host core1 core1-alias
  HostName 10.0.0.1
  User admin
  Port 2222
  IdentityFile ~/.ssh/id_core
  ProxyJump bastion

Host edge
	HostName "%h.lab.example"
	User "ops"

Host web
  HostName = 192.0.2.5
  Port=+2200
  identityfile=/etc/keys/web
Match host nothing-here
  HostName rewritten.example

Host bastion
  HOSTNAME bastion.example
  proxyjump none
  user jump

Host nohostname
  Port 22
)";

// The values `ssh -G` settles on for `host` under `cfg`, first of each key.
std::map<std::string, std::string> ssh_g(const std::string& home, const std::filesystem::path& cfg,
                                         const std::string& host) {
    // With -G ssh prints its settings for the host and exits without connecting. -F makes it read
    // this file in place of the user's and the system's configuration, so the machine's own
    // settings do not get in.
    const auto out =
        run("HOME='" + home + "' ssh -G -F '" + cfg.string() + "' '" + host + "' </dev/null 2>/dev/null");
    std::map<std::string, std::string> first;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\n', pos);
        // The last line may lack a line feed; it then runs to the end of the output.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Only the first space splits key from value, so "user net ops" gives the value "net ops".
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp);
        // tolower is undefined for negative values, which a plain char may hold, hence the cast.
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // try_emplace leaves an existing entry alone, so for a key that ssh prints several times,
        // such as identityfile, the first one counts.
        first.try_emplace(key, line.substr(sp + 1));
    }
    return first;
}

// Lines as people write them: comments after values, both kinds of quotes,
// escapes and the "=" forms. Each host's name, user and port as ssh reads them.
TEST(ImportOracle, SshConfigTokensAgreeWithSshG) {
    // A "#" starts a comment only at the beginning of a word, so c3's host keeps "#not-a-comment".
    // Quotes may also open inside a word: a"b c"d is the single value "ab cd". c5 has no HostName,
    // so its own name is the host.
    const std::vector<std::string> configs = {
        "Host c1 # the core\n  HostName 10.0.0.1 # primary\n  User admin # ops team\n  Port 2222 # alt\n",
        "Host c2\n  HostName '10.0.0.2'\n  User 'net ops'\n  Port '2200'\n",
        "Host c3\n  HostName=c3.example#not-a-comment\n  User=\"o'brien\"\n  Port=2203\n",
        "Host c4\n  HostName = c4.example\t# tab then comment\n  User = a\\ b\n  Port = 2204\n",
        "Host 'c5' \"c5-alias\"\n  User a\"b c\"d\n",
        "Host c6\n\tHostName\t\"%h.lab\"\t#\tquoted\n\tUser \\'quoted\\'\n",
        "Host c7\n  HostName c7.example   \n  User \"with \\\" quote\"\n",
    };
    TempDir dir;
    const std::string home = (dir.path() / "home").string();
    const auto cfg = dir.path() / "config";
    for (const auto& text : configs) {
        SCOPED_TRACE(text);
        write_file(cfg, text);
        const auto parsed = parse_ssh_config(text);
        // One Host line gives one connection even when it lists an alias, as c5 does.
        ASSERT_EQ(parsed.connections.size(), 1u);
        const auto& c = parsed.connections[0];
        const auto g = ssh_g(home, cfg, c.name);
        ASSERT_TRUE(g.contains("hostname")) << "ssh -G refused the file";
        EXPECT_EQ(c.host, g.at("hostname"));
        EXPECT_EQ(std::to_string(c.port), g.at("port"));
        ASSERT_TRUE(c.username.has_value());
        EXPECT_EQ(*c.username, g.at("user"));
    }
}

TEST(ImportOracle, SshConfigAgreesWithSshG) {
    TempDir dir;
    const auto cfg = dir.path() / "config";
    write_file(cfg, std::string(ssh_fixture));
    const std::string home = (dir.path() / "home").string();
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may make the pointer from getenv invalid. Afterwards the
    // pointer only tells whether HOME was set at all.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    // The parser expands "~" through HOME, so it must run while HOME points at the test's folder.
    const auto parsed = parse_ssh_config(ssh_fixture);
    // The five Host blocks: the alias of core1 adds no connection, and neither does the Match
    // block, whose HostName must not reach the host before it.
    ASSERT_EQ(parsed.connections.size(), 5u);
    for (const auto& c : parsed.connections) {
        SCOPED_TRACE(c.name);
        auto first = ssh_g(home, cfg, c.name);
        ASSERT_TRUE(first.contains("hostname"));
        EXPECT_EQ(c.host, first["hostname"]);
        EXPECT_EQ(std::to_string(c.port), first["port"]);
        // Without a User line ssh reports the login name, while the reader leaves the field unset,
        // so there is nothing to compare.
        if (c.username) {
            EXPECT_EQ(*c.username, first["user"]);
        }
        EXPECT_EQ(c.jump_host.value_or(""), first.contains("proxyjump") ? first["proxyjump"] : "");
        // Without an IdentityFile ssh lists its default keys, so the path is compared only when
        // the reader found one.
        if (c.key_path) {
            std::string expected = first["identityfile"];
            // ssh may print the path with its tilde, while the reader has expanded it. Dropping
            // one character keeps the slash: "~/.ssh/id_core" becomes the home folder followed by
            // "/.ssh/id_core".
            if (expected.starts_with("~/")) expected = home + expected.substr(1);
            EXPECT_EQ(*c.key_path, expected);
        }
    }
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Sets the rules the reader is compared with: a byte order mark is dropped, text that is not UTF-8
// is read as Windows-1252 with unknown bytes replaced, blank rows are skipped and fields are
// trimmed. The empty newline argument keeps CR LF inside quoted fields unchanged.
constexpr std::string_view python_csv = R"(import csv, io, json, sys
data = open(sys.argv[1], 'rb').read()
try:
    text = data.decode('utf-8-sig')
except UnicodeDecodeError:
    text = data.decode('cp1252', 'replace')
rows = [[f.strip() for f in r] for r in csv.reader(io.StringIO(text, newline='')) if r]
print(json.dumps(rows))
)";

TEST(ImportOracle, CsvAgreesWithPythonCsvReader) {
    TempDir dir;
    write_file(dir.path() / "oracle.py", std::string(python_csv));
    // The first fixture mixes CR LF, LF and bare CR as row ends: "u\rcr" closes one row after "u"
    // and starts the next with "cr". Quotes inside an unquoted field stay, while "ab"cd reads as
    // abcd. The last row has only two fields and no line ending.
    const std::vector<std::string> fixtures = {
        "\xEF\xBB\xBFname,host,port,username,vendor,group\r\n"
        "core 1,10.0.0.1,22,admin,junos,Core/Site A\r\n"
        "\r\n"
        "\"quoted, name\",\"h\"\"2\",+2200,\"multi\r\nline\",,\n"
        "  spaced  ,  10.0.0.3 ,  2222 ,u\rcr,10.0.0.4\r"
        "\"ab\"cd,x\"y,,\"\"\n"
        "\"caf\xC3\xA9\",h\xC3\xA9,22,\xE2\x82\xAC,v,g\n"
        "last,h9",
        // Windows-1252 throughout (one byte is not UTF-8), with an unassigned byte.
        "name,host,group\n"
        "caf\xE9,h1,\x80uro\n"
        "x\x81y,h2,\"a,\xFC\"\n",
    };
    for (const auto& bytes : fixtures) {
        const auto path = dir.path() / "fixture.csv";
        write_file(path, bytes);
        const auto expected = JsonInput::parse(
            run("python3 '" + (dir.path() / "oracle.py").string() + "' '" + path.string() + "'"));
        const auto parsed = parse_csv(decode_import_bytes(bytes));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // Python returns the header as a row of its own, hence the one extra.
        ASSERT_EQ(parsed->connections.size() + 1, expected.size());
        std::vector<std::string> header;
        for (const auto& h : expected[0]) header.push_back(h.get<std::string>());
        for (std::size_t i = 0; i < parsed->connections.size(); ++i) {
            const auto& c = parsed->connections[i];
            std::map<std::string, std::string> rec;
            // A short row sets only the columns it has. Looking up one of the others in the map
            // then gives an empty string, as for "last,h9", which has no port or user.
            for (std::size_t k = 0; k < header.size() && k < expected[i + 1].size(); ++k)
                rec[header[k]] = expected[i + 1][k].get<std::string>();
            SCOPED_TRACE(rec["host"]);
            EXPECT_EQ(c.host, rec["host"]);
            // A row without a name is called after its host.
            EXPECT_EQ(c.name, rec["name"].empty() ? rec["host"] : rec["name"]);
            // Python supplies only the text of the port; read_port turns it into a number, and an
            // empty or unusable one counts as 22.
            EXPECT_EQ(c.port, read_port(rec["port"]).value_or(22));
            // The reader leaves empty fields unset where Python gives an empty string; value_or
            // makes the two equal.
            EXPECT_EQ(c.username.value_or(""), rec["username"]);
            EXPECT_EQ(c.vendor.value_or(""), rec["vendor"]);
            EXPECT_EQ(c.group.value_or(""), rec["group"]);
        }
    }
}

}  // namespace
}  // namespace corvane::core::import
