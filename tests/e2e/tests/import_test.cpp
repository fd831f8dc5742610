// Connection import and CSV export through the headless driver: previews of
// each format, hostile files, the all-or-nothing batch, and the export read
// back through the CSV preview.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/ipc_driver.hpp"
#include "testing/line_changes.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::line_changes;
using corvane::testing::read_file;
using corvane::testing::write_file;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The one device, core, is what previewed rows and batches collide with, and its auth profile lab
// is what new devices refer to. The comments in the text matter too: the batch test checks that an
// import removes no line of it.
constexpr std::string_view inventory = R"(# the lab
[auth.lab]
username = "netops"   # shared
secret = { backend = "keyring", key = "lab" }

[[device]]
id = "core"
host = "192.0.2.1"
vendor = "junos"
auth = "lab"

# keep me
)";

// Fixture that gives each test its own directory, inventory file and home, and drives one headless
// process over them. Tests either preview a body they write into the directory or call the driver
// directly, then compare the answer and the inventory file.
class ImportE2E : public ::testing::Test {
protected:
    void SetUp() override { write_file(file, inventory); }

    // Starts the process on first use and hands back the same one afterwards. A test can therefore
    // rewrite the inventory before its first call, as the export test does; a change made later
    // needs reload_inventory. The environment points inventory, config and HOME into the test's
    // directory, away from the user's own files.
    IpcDriver& driver() {
        if (!m_driver)
            m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
                {"CORVANE_INVENTORY", file.string()},
                {"CORVANE_CONFIG", (dir / "config.toml").string()},
                {"HOME", home.string()},
            });
        return *m_driver;
    }

    // Writes body under dir and previews it as source. The name matters to callers that read the
    // same file again, and a second call with the same name overwrites the first. A refused
    // preview fails the test but does not stop it, and yields a null Json, so cases that expect an
    // error use driver().call instead.
    Json preview(std::string_view source, const std::string& name, std::string_view body) {
        const auto path = dir / name;
        write_file(path, body);
        auto r = driver().call("preview_import", {{"source", source}, {"path", path.string()}});
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }

    // Collects one field over the rows as JSON text, so a string keeps its quotes ("\"core\"")
    // while numbers, booleans and null stay bare. That lets a single ElementsAre check values,
    // types, row count and order together.
    static std::vector<std::string> column(const Json& preview, const char* key) {
        std::vector<std::string> out;
        for (const auto& row : preview["rows"]) out.push_back(row[key].is_null() ? "null" : row[key].dump());
        return out;
    }

    // Members are built in this order, and the paths below are derived from temp, so it has to
    // come first.
    corvane::testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path home = dir / "home";
    const fs::path file = dir / "corvane.toml";

private:
    // Declared last so that it is destroyed first: the driver goes away while the directory object
    // it works in still exists.
    std::optional<IpcDriver> m_driver;
};

TEST_F(ImportE2E, EachFormatPreviewsItsRowsIdentitiesAndWarnings) {
    auto p = preview("ssh_config", "config",
                     "Include other\nHost *\n  User x\nHost core\n  HostName 10.0.0.1\n  User admin\n"
                     "  IdentityFile ~/.ssh/id_core\nHost edge\n  HostName 10.0.0.2\n  ProxyJump core\n");
    EXPECT_THAT(column(p, "id"), ElementsAre("\"core\"", "\"edge\""));
    // core is already a device in the fixture's inventory; edge is new.
    EXPECT_THAT(column(p, "collides"), ElementsAre("true", "false"));
    EXPECT_THAT(column(p, "jump_host"), ElementsAre("null", "\"core\""));
    // The ~ is expanded against the HOME given to the driver, not that of the user running the
    // tests.
    EXPECT_EQ(p["rows"][0]["identity_key"], "user:admin|" + (home / ".ssh/id_core").string());
    // The doubled braces are fmt escapes for literal ones, and {0} puts the same key path in
    // twice. The count is 1 because edge names no key file and so falls under a second identity.
    EXPECT_EQ(p["identities"][0],
              Json::parse(fmt::format(
                  R"({{"key":"user:admin|{0}","login":"admin","count":1,)"
                  R"("auth_kind":"public_key_file","suggested_backend":"ssh_key","key_path":"{0}"}})",
                  (home / ".ssh/id_core").string())));
    EXPECT_EQ(p["identities"][1]["suggested_backend"], "ssh_agent");
    // The Include stands first in the file but its warning comes last, since it is a total for the
    // file and not a message per line.
    EXPECT_THAT(p["warnings"],
                ElementsAre("skipped wildcard-only `Host *` (a defaults block, not a host)",
                            "1 `Include` directive(s) not followed — only the chosen file was read"));
    // The exact key lists pin the shape of the answer: a field added, dropped or renamed fails
    // here even if no other check looks at it.
    EXPECT_THAT(keys_of(p), ElementsAre("rows", "identities", "warnings"));
    EXPECT_THAT(keys_of(p["rows"][0]), ElementsAre("id", "host", "port", "username", "vendor", "group",
                                                   "jump_host", "identity_key", "collides", "refused"));

    // Three rows share the name core. The first keeps it and collides with the inventory; the
    // later two get -2 and -3, which makes them unique, so they do not collide. Empty vendor cells
    // become unknown.
    p = preview("csv", "hosts.csv",
                "name,host,port,vendor,group\ncore,h1,,junos,Lab\ncore,h2,2200,,\ncore,h3,,,\n,,\n");
    EXPECT_THAT(column(p, "id"), ElementsAre("\"core\"", "\"core-2\"", "\"core-3\""));
    EXPECT_THAT(column(p, "collides"), ElementsAre("true", "false", "false"));
    EXPECT_THAT(column(p, "vendor"), ElementsAre("\"junos\"", "\"unknown\"", "\"unknown\""));
    // With neither user nor key the identity key is user:| with both halves empty, and the three
    // rows share it, hence the count of 3. The json delimiter is needed because the text contains
    // a parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(p["identities"],
              Json::parse(R"json([{"key":"user:|","login":"(default user)","count":3,)json"
                          R"("auth_kind":"unknown","suggested_backend":"keyring","key_path":null}])"));
    // Rows are counted with the header as row 1, so the three core rows are 2 to 4 and the blank
    // one is 5.
    EXPECT_THAT(p["warnings"], ElementsAre("row 5: skipped (no host)"));

    // r1 carries no user name itself, only the credential title ops, which has to be looked up in
    // the Credentials section to give opsuser.
    p = preview(
        "secure_crt", "SCRTConfig.xml",
        R"(<?xml version="1.0"?><VanDyke><key name="Credentials"><key name="ops">)"
        R"(<string name="Username">opsuser</string></key></key><key name="Sessions"><key name="Lab">)"
        R"(<key name="r1"><string name="Hostname">10.1.0.1</string><string name="Protocol Name">SSH2</string>)"
        R"(<string name="Credential Title">ops</string><string name="Password">hunter2</string></key>)"
        R"(<key name="t1"><string name="Hostname">10.1.0.2</string><string name="Protocol Name">Telnet</string></key>)"
        R"(</key></key></VanDyke>)");
    EXPECT_THAT(column(p, "group"), ElementsAre("\"Lab\""));
    EXPECT_EQ(p["identities"][0]["key"], "cred:ops");
    EXPECT_EQ(p["identities"][0]["login"], "opsuser");
    EXPECT_THAT(p["warnings"], ElementsAre("skipped non-SSH session 't1' (protocol: Telnet)"));
    // The whole answer is searched, warnings included, so the stored password cannot slip out
    // through a field the other checks do not name.
    EXPECT_THAT(p.dump(), ::testing::Not(HasSubstr("hunter2")));

    p = preview(
        "mt_putty", "mtputty.xml",
        "<Servers><Putty><Node Type=\"1\"><DisplayName>sw 1</DisplayName><ServerName>10.2.0.1</ServerName>"
        "<Password>pw</Password></Node><Node Type=\"1\"><DisplayName>reg</DisplayName>"
        "<SavedSession>Prod</SavedSession></Node></Putty></Servers>");
    // The space in the display name becomes a dash to form the id. The second node has a saved
    // session name but no server, so it yields a warning in place of a row.
    EXPECT_THAT(column(p, "id"), ElementsAre("\"sw-1\""));
    EXPECT_EQ(p["identities"][0]["auth_kind"], "password");
    EXPECT_THAT(p["warnings"],
                ElementsAre(StartsWith("skipped 'reg': its connection details live in the PuTTY")));

    // The folder name holds the single byte FC, which is not valid UTF-8 by itself; it must come
    // back as a proper ü. The backslash between folders turns into the slash that groups use.
    p = preview(
        "moba_xterm", "MobaXterm.ini",
        "[Bookmarks]\r\nSubRep=Sites\\Z\xFCrich\r\nr1= #109#0%10.3.0.1%2222%admin\r\nrdp=#91#4%h\r\n");
    EXPECT_THAT(column(p, "group"), ElementsAre("\"Sites/Z\u00fcrich\""));
    EXPECT_THAT(column(p, "port"), ElementsAre("2222"));
    EXPECT_THAT(p["warnings"], ElementsAre("skipped non-SSH session 'rdp' (RDP)"));

    // A file of another format says so in the reader's own words.
    const auto path = dir / "wrong.xml";
    write_file(path, "<Other/>");
    // The source is given here as an object with a null value instead of a plain string. The error
    // comes from the SecureCRT reader, which shows that this form selects the format as well.
    EXPECT_EQ(
        driver().call("preview_import", {{"source", {{"secure_crt", nullptr}}}, {"path", path.string()}}),
        std::unexpected(std::string("XML parse error: not a SecureCRT config (missing <VanDyke> root)")));
    EXPECT_THAT(driver().call("preview_import", {{"source", "putty"}, {"path", path.string()}}).error(),
                HasSubstr("unknown variant"));
}

TEST_F(ImportE2E, HostileFilesAnswerQuicklyAndChangeNothing) {
    const std::string before = read_file(file);
    auto& d = driver();
    const auto big = dir / "big.csv";
    {
        // Seeking to 67108864 and writing one byte gives a file of 67108865 bytes, one over the
        // limit, without writing out the 64 MiB before it.
        std::ofstream out(big, std::ios::binary);
        out.seekp(67108864);
        out.put('\n');
    }
    const auto fifo = dir / "pipe";
    // Opening a pipe for reading normally blocks until someone writes, and nobody does here, so
    // the driver has to notice the file type rather than wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {big.string(), "file is too large to import (67108865 bytes; limit 67108864)"},
        {fifo.string(), "cannot read " + fifo.string() + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {dir.string(), "cannot read " + dir.string() + ": Is a directory"},
        {(dir / "missing.csv").string(),
         "cannot read " + (dir / "missing.csv").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // The call's 30 second timeout keeps a hung driver from hanging the test; the 20 second
        // bound below is the actual requirement.
        EXPECT_EQ(d.call("preview_import", {{"source", "csv"}, {"path", c.path}}, std::chrono::seconds(30)),
                  std::unexpected(c.message));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.path;
        // A refusal must leave the driver able to serve the next request.
        EXPECT_TRUE(d.call("list_devices").has_value());
    }
    preview("csv", "ok.csv", "host\nh\n");
    EXPECT_EQ(read_file(file), before);
}

// What `ssh -G` settles on for `host` under `config`: each key's first value.
std::map<std::string, std::string> ssh_g(const fs::path& home, const fs::path& config,
                                         const std::string& host) {
    // With -G ssh prints its settled options and exits without connecting. Naming the file with -F
    // also keeps the system-wide configuration out of the result.
    const auto out = test_peers::run({"ssh", "-G", "-F", config.string(), host}, {{"HOME", home.string()}});
    std::map<std::string, std::string> first;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
        const auto sp = line.find(' ');
        // Keys that ssh prints several times keep their first value, because try_emplace leaves an
        // existing entry alone. If ssh rejects the file the map has no hostname, which the caller
        // checks for.
        if (sp != std::string::npos) first.try_emplace(line.substr(0, sp), line.substr(sp + 1));
    }
    return first;
}

// Lines as people write them (comments after values, both kinds of quotes,
// escapes, the "=" forms): each previewed host's address, port and user are
// the ones OpenSSH itself would use.
TEST_F(ImportE2E, SshConfigRowsAreWhatSshItselfReads) {
    // No expected values are listed, since ssh supplies them. For instance %h.lab under Host c6
    // means c6.lab, and Port +2207 has to compare equal to the plain number ssh prints. Every host
    // sets User, because without it ssh would report the local account.
    const std::vector<std::string> configs = {
        "Host c1 # the core\n  HostName 10.0.0.1 # primary\n  User admin # ops team\n  Port 2222 # alt\n",
        "Host c2\n  HostName '10.0.0.2'\n  User 'net ops'\n  Port '2200'\n",
        "Host c3\n  HostName=c3.example#not-a-comment\n  User=\"o'brien\"\n  Port=2203\n",
        "Host c4\n  HostName = c4.example\t# tab then comment\n  User = a\\ b\n  Port = 2204\n",
        "Host 'c5' \"c5-alias\"\n  User a\"b c\"d\n  HostName c5.example\n",
        "Host c6\n\tHostName\t\"%h.lab\"\t#\tquoted\n\tUser \\'quoted\\'\n",
        "Host c7\n  HostName c7.example   \n  User \"with \\\" quote\"\n  Port +2207\n",
        "Host c8 c8-alias\n  hostname c8.example\n  USER ops\nHost c9\n  Port 22 # the default\n  User x\n",
    };
    // Must be the same path that preview writes below: ssh reads the very file the driver has just
    // previewed, and each round overwrites it.
    const auto config = dir / "config";
    for (const auto& text : configs) {
        SCOPED_TRACE(text);
        const Json p = preview("ssh_config", "config", text);
        ASSERT_FALSE(p["rows"].empty());
        for (const auto& row : p["rows"]) {
            const std::string id = row["id"];
            SCOPED_TRACE(id);
            const auto g = ssh_g(home, config, id);
            ASSERT_TRUE(g.contains("hostname")) << "ssh -G refused the file";
            EXPECT_EQ(row["host"], g.at("hostname"));
            EXPECT_EQ(std::to_string(row["port"].get<int>()), g.at("port"));
            ASSERT_TRUE(row["username"].is_string());
            EXPECT_EQ(row["username"], g.at("user"));
        }
    }
}

// The peak memory of the driver so far, from /proc.
std::uint64_t peak_bytes(pid_t pid) {
    // The line looks like "VmHWM:  1234 kB". Dropping its first six characters leaves the number,
    // stoull skips the blanks and stops at the unit, and 1024 turns it into bytes.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Files of 64 MiB whose every few bytes would be a row or a warning: a
// preview never holds more rows than the inventory could, nor a warning per
// line, so the driver's memory stays near the file's own size.
TEST_F(ImportE2E, AFileOfMoreDevicesThanTheInventoryHoldsIsRefusedInBoundedMemory) {
    // Equal to the import limit of 67108864 bytes, so these files pass the size check and reach
    // the parsers.
    constexpr std::size_t size = 64 << 20;
    // Repeats line while a whole one still fits, so the result never exceeds size. With head
    // "host\n" and line "a\n" that is 33554429 rows in 67108863 bytes.
    const auto filled = [](std::string head, std::string_view line) {
        head.reserve(size);
        while (head.size() + line.size() <= size) head += line;
        return head;
    };
    const std::string too_many =
        "the file holds more than 76260 connections, more than the inventory can hold — split it and import "
        "it "
        "in parts";
    struct Case {
        const char* name;
        const char* source;
        std::string body;
        std::string error;  // empty: previewed
    };
    // Bodies that would give too many rows or too much text are refused, while those that give
    // only warnings are previewed. In the XML case substr makes room for the closing tag and may
    // cut an element in half; the element limit is hit long before that point, so the cut is not
    // what gets reported.
    const std::vector<Case> cases = {
        {"one-character rows", "csv", filled("host\n", "a\n"), too_many},
        {"rows without a host", "csv", filled("name,host\n", "a\n"), ""},
        {"one host per line", "ssh_config", filled("", "Host a\n"), too_many},
        {"defaults blocks", "ssh_config", filled("", "Host *\n"), ""},
        {"one long Host line", "ssh_config", filled("Host", " *"), ""},
        {"empty XML elements", "secure_crt", filled("<VanDyke>", "<a/>").substr(0, size - 16) + "</VanDyke>",
         "XML parse error: more than 2097152 elements and texts, more than an import reads at 1:"},
        // Each of its bytes would come back six times over, escaped, and once
        // more in the row's refusal.
        {"a host of NUL bytes", "csv", "host\n" + std::string(size - 6, '\0') + "\n",
         "the file's connections take more than 4194304 bytes, more than the inventory can hold"},
    };
    // One driver serves all cases, and the peak is a high-water mark that never falls, so the
    // single check at the end covers every file.
    auto& d = driver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "big";
        write_file(path, c.body);
        const auto r = d.call("preview_import", {{"source", c.source}, {"path", path.string()}},
                              std::chrono::seconds(300));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            // Only the start is compared, because the XML message goes on with the position where
            // reading stopped.
            EXPECT_THAT(r.error(), StartsWith(c.error));
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            // The file of rows without a host has over 33 million of them, so this shows that
            // warnings are capped and not merely shorter than the input.
            EXPECT_LE((*r)["warnings"].size(), 1001u);
        }
        fs::remove(path);
    }
    // A guard against the amplification that once took tens of gigabytes, not
    // a memory target: the sanitizer build quarantines freed memory and pads
    // each block. The program's own peak on these files is measured by
    // bench/import_memory.py against its 512 MiB target.
    EXPECT_LT(peak_bytes(d.pid()), std::uint64_t{2} << 30);
}

// Rows the inventory would refuse are marked with the reason; the rest are not.
TEST_F(ImportE2E, RowsTheInventoryWouldRefuseAreMarkedWithTheReason) {
    struct Case {
        const char* source;
        std::string body;
        std::vector<std::string> refused;  // per row: empty for none, else the reason's start
    };
    const std::vector<Case> cases = {
        {"csv",
         "name,host,username,group\nok,10.0.0.1,admin,Lab\nbad,\"10.0.0.2\nx\",admin,\nnul,10.0.0.3,"
         "\"ad\x01min\",\n"
         "grp,10.0.0.4,,\"A\x7f\"\n",
         {"", "host of device 'bad' '10.0.0.2\\u000Ax' holds", "user of device 'nul' 'ad\\u0001min' holds",
          "group of device 'grp' 'A\\u007F' holds"}},
        {"ssh_config",
         "Host ok\n  HostName 10.0.0.1\nHost bad\n  HostName \"10.0.0.2\x1b\"\n",
         {"", "host of device 'bad' '10.0.0.2\\u001B' holds"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Json p = preview(c.source, "dirty", c.body);
        // Has to stop the test on a mismatch, since the loop indexes both lists by the same
        // number.
        ASSERT_EQ(p["rows"].size(), c.refused.size());
        for (std::size_t i = 0; i < c.refused.size(); ++i) {
            const Json& refused = p["rows"][i]["refused"];
            if (c.refused[i].empty())
                EXPECT_TRUE(refused.is_null()) << i << ": " << refused;
            else
                EXPECT_THAT(refused.get<std::string>(), StartsWith(c.refused[i])) << i;
        }
    }
}

TEST_F(ImportE2E, ABatchIsAddedWholeOrNotAtAll) {
    auto& d = driver();
    const std::string before = read_file(file);
    // Builds a complete device that the inventory accepts as it is, so each case below is wrong in
    // just the one thing it changes. The shared host address is no conflict; ids are what must be
    // unique.
    const auto device = [](const char* id, const char* auth = "lab") {
        return Json{{"id", id},
                    {"host", "198.51.100.1"},
                    {"port", 22},
                    {"vendor", "junos"},
                    {"group", "imp/a"},
                    {"color", nullptr},
                    {"tags", Json::array()},
                    {"auth", auth},
                    {"jump_via", nullptr}};
    };
    struct Case {
        Json devices;
        std::string message;
    };
    // The faulty device always comes second, after a valid a. An import that wrote devices one by
    // one would leave a behind, and the file comparison would catch it.
    const std::vector<Case> refused = {
        {Json::array({device("a"), device("core")}), "device id 'core' is already in use"},
        {Json::array({device("a"), device("a")}), "device id 'a' is already in use"},
        {Json::array({device("a"), device("b", "nobody")}),
         "device 'b' references unknown auth profile 'nobody'"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(d.call("import_connections", {{"devices", c.devices}}), std::unexpected(c.message));
        EXPECT_EQ(read_file(file), before);
    }
    auto jumps = Json::array({device("a"), device("b")});
    jumps[1]["jump_via"] = "zz";
    EXPECT_THAT(d.call("import_connections", {{"devices", jumps}}).error(),
                HasSubstr("unknown jump host 'zz'"));
    EXPECT_EQ(read_file(file), before);
    // Besides the file, the driver's own list must be untouched by the refused batches.
    EXPECT_EQ(d.call("list_devices")->size(), 1u);

    auto good = Json::array({device("a"), device("b")});
    // The jump host is itself part of the batch, so references have to be resolved against the new
    // devices as well as the existing ones.
    good[1]["jump_via"] = "a";
    EXPECT_EQ(d.call("import_connections", {{"devices", good}}), Json::parse(R"({"added":2})"));
    // Nothing removed means the import only added lines, leaving the user's comments and layout in
    // place.
    const auto c = line_changes(before, read_file(file));
    EXPECT_THAT(c.removed, IsEmpty());
    EXPECT_EQ(d.call("list_devices")->size(), 3u);
    EXPECT_EQ(d.call("import_connections", {{"devices", Json::array()}}), Json::parse(R"({"added":0})"));
}

TEST_F(ImportE2E, ExportWritesCsvThatPreviewsBack) {
    // Emptied before the driver starts, so it begins with no devices and needs no reload for the
    // first export.
    write_file(file, "");
    auto& d = driver();
    const auto empty = dir / "out" / "empty.csv";
    // The test never creates the out directory, so the export has to. With no devices the file is
    // the header alone: 45 characters and a line end make the 46 bytes.
    EXPECT_EQ(d.call("export_connections", {{"destination", empty.string()}}),
              Json::parse(
                  fmt::format(R"({{"bytes_written":46,"path":{},"count":0}})", Json(empty.string()).dump())));
    EXPECT_EQ(read_file(empty), "name,host,port,username,vendor,group,key_path\n");
    // The export must be readable and writable by its owner and nobody else, whatever the umask
    // would have allowed.
    EXPECT_EQ(fs::status(empty).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    write_file(file, R"(
[auth.k]
username = "ops"
secret = { backend = "ssh_key", path = "/keys/id" }
[[device]]
id = "r1"
host = "a,b"
port = 2200
vendor = "cisco_nxos"
group = "Core/Site A"
auth = "k"
[[device]]
id = "r2"
host = "10.0.0.2"
vendor = "my_vendor"
auth = "k"
)");
    // The driver is already running with the empty inventory, so the rewritten file has to be
    // loaded explicitly.
    ASSERT_TRUE(d.call("reload_inventory").has_value());
    const auto out = dir / "all.csv";
    const auto r = d.call("export_connections", {{"destination", out.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["count"], 2);
    EXPECT_EQ((*r)["bytes_written"], read_file(out).size());
    auto p = d.call("preview_import", {{"source", "csv"}, {"path", out.string()}});
    ASSERT_TRUE(p.has_value());
    // Reading the export back checks the quoting of "a,b" and the defaults: r2 has no port and
    // returns as 22, and no group and returns as null. The vendor cisco_nxos comes back as nxos,
    // while the unfamiliar my_vendor is kept as written. Both rows collide because the inventory
    // they came from is still loaded.
    EXPECT_THAT(column(*p, "id"), ElementsAre("\"r1\"", "\"r2\""));
    EXPECT_THAT(column(*p, "host"), ElementsAre("\"a,b\"", "\"10.0.0.2\""));
    EXPECT_THAT(column(*p, "port"), ElementsAre("2200", "22"));
    EXPECT_THAT(column(*p, "vendor"), ElementsAre("\"nxos\"", "\"my_vendor\""));
    EXPECT_THAT(column(*p, "group"), ElementsAre("\"Core/Site A\"", "null"));
    EXPECT_THAT(column(*p, "collides"), ElementsAre("true", "true"));

    EXPECT_EQ(d.call("export_connections", {{"destination", "/"}}),
              std::unexpected(std::string("io error reading /: inventory path has no parent directory")));
}

}  // namespace
}  // namespace corvane::e2e
