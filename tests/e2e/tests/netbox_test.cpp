// NetBox sync through the headless driver against a fake NetBox over TLS:
// the paged, read-only fetch and its refusals, the trust of a self-signed
// instance, the token kept out of every reply and log line, and the
// all-or-nothing apply.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "support/fake_netbox.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/line_changes.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::line_changes;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Mode = FakeNetBox::Mode;

// The fake accepts this value and the driver gets it as NB_TOKEN. The leak test searches replies,
// log and request targets for it as a substring, so it has to stay a text that nothing else would
// print.
constexpr const char* token = "nbtoken-CANARY-5f1e9a";
// Compared as part of whole request targets, so the order of the names counts as well as the set.
// A field added to or dropped from the fetch has to be changed here too.
constexpr const char* device_fields = "fields=id,name,status,primary_ip4,primary_ip6,platform,site,role,tags";

// Gives each test its own directory, fake NetBox and driver process. A test writes the inventory
// first and calls driver(), directly or through preview() and apply(), afterwards, so the process
// starts with the file already in place.
class NetBoxE2E : public ::testing::Test {
protected:
    NetBoxE2E() { write_file(dir / "config.toml", ""); }

    // A NetBox session (pinned unless told otherwise), a second one with a
    // wrong token, and the devices below.
    void write_inventory(const std::string& devices, bool pinned = true) {
        // Both sessions share the address, header and pin and differ only in id and environment
        // variable. A refusal seen on nb-wrong but not on nb therefore comes down to the token.
        const auto session = [&](const char* id, const char* var) {
            return fmt::format(
                "[[api_session]]\nid = \"{}\"\nname = \"NetBox\"\nvendor = \"netbox\"\nkind = \"generic\"\n"
                "base_url = \"{}\"\nauth = {{ scheme = \"api_key\", header = \"Authorization\", value_prefix "
                "= "
                "\"Token \" }}\nsecret = {{ backend = \"env\", var = \"{}\" }}\n{}\n",
                id, netbox.base(), var, pinned ? "pinned_cert_sha256 = \"" + netbox.sha256 + "\"\n" : "");
        };
        // Replaces the whole file. The profile named lab has to be there because device_toml()
        // refers to it, and the device tables come last, which lets the apply test treat what
        // stands before the first of them as a fixed prefix.
        write_file(
            file,
            "# lab inventory\n[auth.lab]\nusername = \"netops\"\nsecret = { backend = \"prompt\" }\n\n" +
                session("nb", "NB_TOKEN") + session("nb-wrong", "NB_WRONG") + devices);
    }

    // Starts the process on the first call and hands back the same one afterwards, so a
    // certificate trusted in one call still counts in the next. The environment is fixed at that
    // first call. Trace logging goes to stderr.log, which gives the token search the most text to
    // look through.
    IpcDriver& driver() {
        if (!m_driver)
            m_driver.emplace(
                std::vector<std::pair<std::string, std::string>>{
                    {"CORVANE_INVENTORY", file.string()},
                    {"CORVANE_CONFIG", (dir / "config.toml").string()},
                    {"CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").string()},
                    {"HOME", (dir / "home").string()},
                    {"NB_TOKEN", token},
                    {"NB_WRONG", "not-the-token"},
                    {"CORVANE_LOG", "trace"},
                },
                (dir / "stderr.log").string());
        return *m_driver;
    }

    // Without a value for active_only the argument is left out altogether, so the command's own
    // default applies. The paging test relies on this to show that leaving it out asks for the
    // same pages as true.
    std::expected<Json, std::string> preview(std::optional<bool> active_only = std::nullopt,
                                             const char* session = "nb") {
        Json args = {{"apiSessionId", session}};
        if (active_only) args["activeOnly"] = *active_only;
        // Up to 40 pages, some of megabytes, through a sanitizer build on a shared machine.
        return driver().call("preview_netbox_sync", args, std::chrono::seconds(280));
    }
    // Sends the payload just as given, without checking its shape, so tests can also pass a wrong
    // one, such as an array in place of the object.
    std::expected<Json, std::string> apply(const Json& payload) {
        return driver().call("apply_netbox_sync", {{"payload", payload}});
    }

    // Takes only the targets, meaning path and query, in the order the fake hands out its
    // requests. Tests compare the list with ElementsAre, so an extra, missing or reordered request
    // fails them.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : netbox.requests()) out.push_back(r.target);
        return out;
    }

    // The devices as a TOML reader sees the file.
    Json toml_devices() {
        // A parser other than the program's own reads the file, so a mistake shared by the
        // program's writer and reader cannot hide. tomllib wants the file opened as binary, and a
        // file without devices gives an empty list.
        auto out =
            test_peers::run({"python3", "-c",
                             "import json,sys,tomllib;"
                             "print(json.dumps(tomllib.load(open(sys.argv[1],'rb')).get('device',[])))",
                             file.string()});
        EXPECT_EQ(out.status, 0) << out.err;
        return Json::parse(out.out);
    }

    // The order of these members matters: dir is initialised from temp and file from dir, and
    // members are built in the order they are declared.
    corvane::testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path file = dir / "corvane.toml";
    FakeNetBox netbox{token};

private:
    // Declared last and so destroyed first: the process goes away while the fake server and the
    // directory with its files still exist.
    std::optional<IpcDriver> m_driver;
};

// The extra text goes in as raw TOML lines at the end of this device's table, so it can set any
// further key of the device. Nothing is escaped, so callers write the quotes themselves, as in
// netbox_id = "7".
std::string device_toml(const std::string& id, const std::string& host, const std::string& extra = "") {
    return fmt::format("[[device]]\nid = \"{}\"\nhost = \"{}\"\nvendor = \"cisco_ios\"\nauth = \"lab\"\n{}\n",
                       id, host, extra);
}

TEST_F(NetBoxE2E, ASelfSignedInstanceIsReadOnlyAfterItsCertificateIsTrusted) {
    // The false leaves out pinned_cert_sha256, so nothing in the inventory vouches for the fake's
    // certificate.
    write_inventory("", false);
    netbox.set_devices(FakeNetBox::numbered(3));
    EXPECT_THAT(preview(), FailsWith(StartsWith("HTTP transport error: ")));
    // The connection has to fail before a request is sent. Had one gone out, its Authorization
    // header would have carried the token to an instance not yet trusted.
    EXPECT_THAT(targets(), IsEmpty());
    const auto pending = driver().call("api_pending_cert", {{"id", "nb"}});
    ASSERT_THAT(pending, HasValue(Json(netbox.sha256)));
    // The fingerprint handed back is the one just reported, which the line before has matched
    // against the fake's own. The preview after it runs in the same process, so trust has to take
    // effect without a restart.
    ASSERT_THAT(driver().call("api_trust_cert", {{"id", "nb"}, {"sha256Hex", *pending}}), Succeeds());
    const auto r = preview();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ((*r)["fetched"], 3);
}

// NetBox's address as a browser shows it, behind a self-signed certificate:
// the fetch asks for the certificate to be trusted, then reads the device
// list under its api/.
TEST_F(NetBoxE2E, TheAddressCopiedFromTheBrowserIsTrustedThenRead) {
    // Written by hand because write_inventory() would put netbox.base() here. This base URL has
    // only scheme, host and port, and there is no pin.
    write_file(file, fmt::format("[[api_session]]\nid = \"nb\"\nname = \"NetBox\"\nvendor = \"netbox\"\n"
                                 "kind = \"generic\"\nbase_url = \"https://127.0.0.1:{}\"\n"
                                 "auth = {{ scheme = \"api_key\", header = \"Authorization\", value_prefix = "
                                 "\"Token \" }}\nsecret = {{ backend = \"env\", var = \"NB_TOKEN\" }}\n",
                                 netbox.port));
    netbox.set_devices(FakeNetBox::numbered(2));
    EXPECT_THAT(preview(), FailsWith(StartsWith("HTTP transport error: ")));
    const auto pending = driver().call("api_pending_cert", {{"id", "nb"}});
    ASSERT_THAT(pending, HasValue(Json(netbox.sha256)));
    ASSERT_THAT(driver().call("api_trust_cert", {{"id", "nb"}, {"sha256Hex", *pending}}), Succeeds());
    const auto r = preview();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ((*r)["fetched"], 2);
    // One target in all: the refused first attempt left no request behind, and two devices fit on
    // a page of 250. The path shows that /api was added to an address that came without it.
    EXPECT_THAT(targets(), ElementsAre(StartsWith("/api/dcim/devices/?limit=250&offset=0&")));
}

TEST_F(NetBoxE2E, PagesAreAskedForByOffsetWithTheFieldsAndStatusFilter) {
    // Each device sets up one outcome. core is linked to NetBox id 1 but has another host, so it
    // is changed; gone is linked to an id the fake does not have, so it is stale; sw-2 has no link
    // and only occupies the id that NetBox device 2 would want.
    const std::string linked = device_toml("core", "10.9.9.9", "group = \"DC1\"\nnetbox_id = \"1\"") +
                               device_toml("gone", "10.8.8.8", "netbox_id = \"99999\"") +
                               device_toml("sw-2", "192.0.2.2");
    write_inventory(linked);
    // The fake holds 260 active devices, 5 planned ones and an active one with neither name nor
    // address: 266 in all, 261 of them active.
    auto devices = FakeNetBox::numbered(260);
    auto planned = FakeNetBox::numbered(5, 1000);
    for (auto& d : planned) d.status = "planned";
    devices.insert(devices.end(), planned.begin(), planned.end());
    devices.push_back({2000, "", "active", "", "", "", "", {}});
    netbox.set_devices(devices);
    const std::string before = read_file(file);

    for (const auto& active_only : {std::optional<bool>(), std::optional<bool>(true)}) {
        // Without this the second round would see the targets of both rounds and the exact list
        // below would not match.
        netbox.clear_requests();
        const auto r = preview(active_only);
        ASSERT_THAT(r, Succeeds());
        EXPECT_THAT(
            targets(),
            ElementsAre(
                fmt::format("/api/dcim/devices/?limit=250&offset=0&{}&status=active", device_fields),
                fmt::format("/api/dcim/devices/?limit=250&offset=250&{}&status=active", device_fields)));
        // The nameless device counts as fetched although it is skipped later: 260 + 1 = 261.
        EXPECT_EQ((*r)["fetched"], 261);
        EXPECT_THAT((*r)["warnings"], IsEmpty());
        EXPECT_THAT(keys_of(*r),
                    ElementsAre("new", "changed", "stale", "unchanged", "skipped", "warnings", "fetched"));
        // Of the 261 fetched, the one linked to core goes to changed and the nameless one to
        // skipped, which leaves 259.
        EXPECT_EQ((*r)["new"].size(), 259u);
        // sw-2 is taken by an unlinked device: the candidate moves aside.
        EXPECT_EQ((*r)["new"][0]["proposed_device_id"], "sw-2-2");
        // The whole record is compared, so an added or renamed key shows up here. The numeric
        // NetBox id arrives as a string, the form in which the inventory stores netbox_id.
        EXPECT_EQ(
            (*r)["new"][0],
            Json::parse(R"({"netbox_id":"2","proposed_device_id":"sw-2-2","host":"10.0.0.2","name":"sw-2",)"
                        R"("status":"active","vendor_tag":"cisco_ios","group":"DC1",)"
                        R"("tags":["lab","role:access"],"collides":false,"refused":null})"));
        // Only the host is listed. The group is DC1 on both sides, and the NetBox name sw-1
        // differing from the device id core is not reported as a change.
        EXPECT_EQ(
            (*r)["changed"],
            Json::parse(R"([{"device_id":"core","netbox_id":"1","changes":[)"
                        R"({"field":"host","current":"10.9.9.9","incoming":"10.0.0.1"}],"refused":null}])"));
        EXPECT_EQ((*r)["stale"],
                  Json::parse(R"([{"device_id":"gone","netbox_id":"99999","host":"10.8.8.8"}])"));
        EXPECT_THAT(
            (*r)["skipped"],
            ElementsAre("NetBox device 2000 (unnamed) has no primary IP and no usable name — nothing to "
                        "connect to"));
    }
    // The loop clears the record at the start of each round, so these are the two requests of its
    // last round. Later pages have to carry the token as well as the first.
    for (const auto& r : netbox.requests()) EXPECT_EQ(r.authorization, std::string("Token ") + token);

    netbox.clear_requests();
    // An explicit false drops the status parameter from the query, which brings in the 5 planned
    // devices: 261 + 5 = 266.
    const auto all = preview(false);
    ASSERT_THAT(all, Succeeds());
    EXPECT_THAT(targets(),
                ElementsAre(fmt::format("/api/dcim/devices/?limit=250&offset=0&{}", device_fields),
                            fmt::format("/api/dcim/devices/?limit=250&offset=250&{}", device_fields)));
    EXPECT_EQ((*all)["fetched"], 266);
    // Four kinds of result were computed, and none of it may reach the file: writing is left to
    // apply_netbox_sync.
    EXPECT_EQ(read_file(file), before);
}

TEST_F(NetBoxE2E, InstancesThatAreNoDeviceListAbortThePreview) {
    write_inventory("");
    netbox.set_devices(FakeNetBox::numbered(300));
    // Shared by the errors that report an HTTP status. The JSON and size errors have texts of
    // their own and do not end with it.
    const std::string suffix = " — check the session's base URL (…/api) and API token";
    struct Case {
        const char* name;
        Mode mode;
        const char* session;
        std::string error;
        std::size_t requests;
    };
    // The request count tells where the fetch gives up. The redirect stops at 1, so its target is
    // not asked for. A single oversized page also stops at 1, while the total cap adds up over
    // pages and is passed only on the tenth.
    const Case cases[] = {
        {"wrong token", Mode::normal, "nb-wrong", "NetBox returned HTTP 403 on page 1" + suffix, 1},
        {"redirect", Mode::redirect, "nb", "NetBox returned HTTP 301 on page 1" + suffix, 1},
        {"login page", Mode::login_page, "nb", "NetBox page 1 was not valid JSON", 1},
        {"limit ignored", Mode::ignore_limit, "nb",
         "NetBox page 1 exceeded the response size cap — the instance is not honoring the page limit", 1},
        {"fields ignored", Mode::fat_pages, "nb",
         "NetBox responses exceeded the total sync fetch cap (64 MiB) — the instance is not honoring "
         "fields=/limit trimming",
         10},
    };
    // One driver process serves the cases in turn, so a fetch that was aborted must leave nothing
    // behind that would change the next one.
    for (const auto& c : cases) {
        netbox.set_mode(c.mode);
        netbox.clear_requests();
        EXPECT_THAT(preview(std::nullopt, c.session), FailsWith(c.error)) << c.name;
        EXPECT_EQ(netbox.requests().size(), c.requests) << c.name;
    }
}

TEST_F(NetBoxE2E, NextIsNeverFollowedAndTheFetchStopsAtFortyPages) {
    write_inventory("");
    // This second server takes the same token, so a fetch that followed the link there would
    // succeed quietly. Its own list of requests is what gives such a fetch away.
    FakeNetBox elsewhere{token};
    netbox.set_elsewhere("https://127.0.0.1:" + std::to_string(elsewhere.port));
    netbox.set_devices(FakeNetBox::numbered(600));

    netbox.set_mode(Mode::next_elsewhere);
    auto r = preview();
    ASSERT_THAT(r, Succeeds());
    // 600 devices at 250 a page make three pages of 250, 250 and 100, so the fetch got them all
    // from the first server by counting offsets itself.
    EXPECT_EQ((*r)["fetched"], 600);
    EXPECT_EQ(netbox.requests().size(), 3u);

    netbox.set_mode(Mode::endless_next);
    netbox.clear_requests();
    r = preview();
    ASSERT_THAT(r, Succeeds());
    const auto seen = targets();
    // Forty pages of 250 reach the limit of 10000 devices. Offsets start at 0, so the last page is
    // asked for at 39 × 250 = 9750. The check is an ASSERT because seen.back() needs a list that
    // is not empty.
    ASSERT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen.back(),
              fmt::format("/api/dcim/devices/?limit=250&offset=9750&{}&status=active", device_fields));
    // The count covers the records received, which stay at 600 however many further pages were
    // asked for. The warning names the limit instead.
    EXPECT_EQ((*r)["fetched"], 600);
    EXPECT_THAT((*r)["warnings"],
                ElementsAre("stopped after 10000 devices — NetBox reports more; refine with the "
                            "active-only filter or sync in stages"));
    // Checked once at the end, and never cleared before, so it covers both modes.
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
}

// An instance that ignores limit= sends every device on its first page, well
// within the page cap: the sync still reads no more than its limit.
TEST_F(NetBoxE2E, TheDeviceLimitHoldsWhenTheInstanceIgnoresLimit) {
    write_inventory("");
    // 2000 more than the limit, so a fetch that kept the whole page would report 12000.
    netbox.set_devices(FakeNetBox::numbered(12000));
    netbox.set_mode(Mode::all_at_once);
    const auto r = preview();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ((*r)["fetched"], 10000);
    EXPECT_EQ((*r)["new"].size(), 10000u);
    // The cut keeps the records in the order they were sent: ids count up from 1, so the last one
    // kept is 10000.
    EXPECT_EQ((*r)["new"].back()["netbox_id"], "10000");
    EXPECT_THAT((*r)["warnings"],
                ElementsAre("stopped after 10000 devices — NetBox reports more; refine with the "
                            "active-only filter or sync in stages"));
    // The limit is already reached after the first page, so no second one is asked for.
    EXPECT_EQ(netbox.requests().size(), 1u);
}

// A record the inventory cannot take is offered with the reason, and the
// clean ones around it still apply.
TEST_F(NetBoxE2E, ADirtyRecordIsMarkedWithItsReasonWhileTheCleanOnesApply) {
    write_inventory(device_toml("linked", "10.0.0.7", "netbox_id = \"7\""));
    auto devices = FakeNetBox::numbered(3);
    // The bad character stands before the prefix length, so cutting off /24 does not remove it and
    // it ends up in the host. The next line puts a line break into the site, which becomes the
    // group.
    devices[1].address = std::string("10.0.0.2\x01/24");
    devices[2].site = "DC\n1";
    // The second argument is the first id, so this record has id 7 and belongs to the device named
    // linked. Its bad address has to be reported under changed and not under new.
    auto linked = FakeNetBox::numbered(1, 7)[0];
    linked.address = "10.0.0.77\n/24";
    devices.push_back(linked);
    netbox.set_devices(devices);
    const auto r = preview();
    ASSERT_THAT(r, Succeeds());
    const Json& fresh = (*r)["new"];
    // Three, because the refused records stay in the list with their reason instead of being
    // dropped or failing the whole preview.
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_TRUE(fresh[0]["refused"].is_null());
    // The message spells the character out as an escape, so the reason itself holds no raw control
    // character.
    EXPECT_THAT(fresh[1]["refused"].get<std::string>(),
                StartsWith("host of device 'sw-2' '10.0.0.2\\u0001' holds the control or line-separator "
                           "character U+0001"));
    EXPECT_THAT(fresh[2]["refused"].get<std::string>(),
                StartsWith("group of device 'sw-3' 'DC\\u000A1' holds"));
    ASSERT_EQ((*r)["changed"].size(), 1u);
    EXPECT_THAT((*r)["changed"][0]["refused"].get<std::string>(),
                StartsWith("host of device 'linked' '10.0.0.77\\u000A' holds"));

    // The interface sends what it offered selected: the clean record alone.
    const Json& clean = fresh[0];
    // A preview record is not yet an apply record: proposed_device_id becomes id and vendor_tag
    // becomes vendor. Port and auth do not come from the preview and are filled in here.
    const Json add = {{"id", clean["proposed_device_id"]},
                      {"host", clean["host"]},
                      {"port", 22},
                      {"vendor", clean["vendor_tag"]},
                      {"group", clean["group"]},
                      {"tags", clean["tags"]},
                      {"auth", "lab"},
                      {"netbox_id", clean["netbox_id"]}};
    // The payload has only adds, so updates and deletes may be left out.
    ASSERT_THAT(driver().call("apply_netbox_sync", {{"payload", {{"adds", {add}}}}}), Succeeds());
    std::vector<std::string> ids;
    for (const auto& d : toml_devices()) ids.push_back(d["id"]);
    EXPECT_THAT(ids, ElementsAre("linked", "sw-1"));
}

// Hundreds of devices of one name each get an id of their own.
TEST_F(NetBoxE2E, ManyDevicesOfOneNameGetIdsOfTheirOwn) {
    // The plain name is taken before the sync begins, so none of the 150 may have it and the
    // suffixes start at 2.
    write_inventory(device_toml("edge", "10.9.0.1"));
    auto devices = FakeNetBox::numbered(150);
    for (auto& d : devices) d.name = "edge";
    netbox.set_devices(devices);
    const auto r = preview();
    ASSERT_THAT(r, Succeeds());
    // A set drops repeats, so its size equals the number of devices only if no id was given out
    // twice.
    std::set<std::string> ids;
    for (const auto& c : (*r)["new"]) {
        ids.insert(c["proposed_device_id"].get<std::string>());
        EXPECT_FALSE(c["collides"].get<bool>());
    }
    EXPECT_EQ(ids.size(), 150u);
    EXPECT_FALSE(ids.contains("edge"));
    // With edge taken, the 150 devices get edge-2 to edge-151. Samples from the start, the middle
    // and the end show that the numbers run on without a gap being needed.
    EXPECT_TRUE(ids.contains("edge-2") && ids.contains("edge-100") && ids.contains("edge-151"));
}

TEST_F(NetBoxE2E, OtherPageShapesAreReadOrWarnedAbout) {
    // Host and group equal those of NetBox device 1, so this device counts as unchanged as long as
    // the page can be read.
    write_inventory(device_toml("core", "10.0.0.1", "group = \"DC1\"\nnetbox_id = \"1\""));
    netbox.set_devices(FakeNetBox::numbered(2));
    // Here the page is a bare JSON array instead of an object with results. Both devices are read
    // from it, and the fetch ends after that one request.
    netbox.set_mode(Mode::bare_array);
    auto r = preview();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ((*r)["fetched"], 2);
    EXPECT_EQ((*r)["unchanged"], 1);
    EXPECT_EQ(netbox.requests().size(), 1u);

    netbox.set_mode(Mode::error_object);
    r = preview();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ((*r)["fetched"], 0);
    // Valid JSON without a results array gives a warning and an empty fetch, unlike the login
    // page, which is not JSON and fails the preview.
    EXPECT_THAT((*r)["warnings"], ElementsAre("page 1: not a NetBox device list (no `results` array)"));
    EXPECT_EQ((*r)["stale"].size(), 1u);
    EXPECT_THAT(preview(std::nullopt, "absent"), FailsWith("api session 'absent' not found"));
}

// Goes through a success, a refused token and an unreadable page before searching, because error
// paths are where request details tend to slip into messages.
TEST_F(NetBoxE2E, TheTokenReachesOnlyTheAuthorizationHeader) {
    write_inventory("");
    netbox.set_devices(FakeNetBox::numbered(2));
    EXPECT_THAT(preview(), Succeeds());
    EXPECT_THAT(preview(std::nullopt, "nb-wrong"), FailsWith(HasSubstr("HTTP 403")));
    netbox.set_mode(Mode::login_page);
    EXPECT_THAT(preview(), Not(Succeeds()));
    // The process has to end before its output is searched. Only then are the replies and the log
    // complete, and a leak in the last lines is not missed.
    ASSERT_EQ(driver().finish(), 0);
    for (const auto& line : driver().lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
    const std::string log = read_file(dir / "stderr.log");
    EXPECT_THAT(log, Not(HasSubstr(token)));
    for (const auto& r : netbox.requests()) EXPECT_THAT(r.target, Not(HasSubstr(token)));
}

// Builds a full device record with null for the optional fields. Entries of extra replace a
// default, as with group, or add a key that has none, as with jump_via.
Json device_input(const std::string& id, const std::string& host, Json extra = Json::object()) {
    Json d = {{"id", id},
              {"host", host},
              {"port", 22},
              {"vendor", "cisco_ios"},
              {"group", nullptr},
              {"color", nullptr},
              {"tags", Json::array()},
              {"auth", "lab"},
              {"netbox_id", nullptr}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

// Adds an inventory with four linked devices and keeps its text, so tests can tell whether a
// refused apply changed a single byte.
class NetBoxApplyE2E : public NetBoxE2E {
protected:
    void SetUp() override {
        // bastion is the jump host of core, which makes deleting bastion alone a refusal and
        // deleting both together valid. The note stands between core and edge, so removing core
        // puts it to the test.
        write_inventory(device_toml("bastion", "10.0.0.1", "netbox_id = \"1\"") +
                        device_toml("core", "10.0.0.2", "jump_via = \"bastion\"\nnetbox_id = \"2\"") +
                        "# keep this note\n" +
                        device_toml("edge", "10.0.0.3", "group = \"DC1\"\nnetbox_id = \"3\"") +
                        device_toml("old", "10.0.0.4", "netbox_id = \"4\""));
        before = read_file(file);
    }
    std::string before;
};

TEST_F(NetBoxApplyE2E, RefusalsLeaveTheFileUntouched) {
    struct Case {
        const char* name;
        Json payload;
        std::string error;
    };
    // Where a case has two adds, the first is valid on its own. If devices were written one by
    // one, new-1 would be in the file by the time edge is refused.
    const Case cases[] = {
        {"the jump host alone",
         {{"deletes", {"bastion"}}},
         "device 'bastion' is still used as a jump host by device(s): core"},
        {"an add with a taken id",
         {{"adds", {device_input("new-1", "10.1.0.1"), device_input("edge", "10.1.0.2")}}},
         "device id 'edge' is already in use"},
        {"an unknown auth profile",
         {{"adds", {device_input("new-1", "10.1.0.1", {{"auth", "nope"}})}}},
         "device 'new-1' references unknown auth profile 'nope'"},
        {"an unknown device",
         {{"updates", {{{"id", "ghost"}, {"input", device_input("ghost", "h")}}}}},
         "device 'ghost' not found"},
        {"a jump host that never arrives",
         {{"adds", {device_input("new-1", "10.1.0.1", {{"jump_via", "new-2"}})}}},
         "device 'new-1' references unknown jump host 'new-2'"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(apply(c.payload), FailsWith(c.error)) << c.name;
        EXPECT_EQ(read_file(file), before) << c.name;
    }
    // Refused while the argument is read, before the inventory is looked at.
    EXPECT_THAT(apply({{"updates", {{{"id", "edge"}}}}}), FailsWith(HasSubstr("missing field `input`")));
    // A string where a list belongs is refused and not read as a list of one.
    EXPECT_THAT(apply({{"deletes", "old"}}), FailsWith(HasSubstr("invalid args `payload`")));
    EXPECT_THAT(apply(Json::array()), FailsWith(HasSubstr("NetBoxApplyPayload")));
    // Which of two lists to apply is no guess to make.
    driver().send_line(R"({"id":"twice","cmd":"apply_netbox_sync","args":{"payload":)"
                       R"({"deletes":["old"],"deletes":["edge"]}}})");
    EXPECT_THAT(driver().wait_reply("twice")["err"].get<std::string>(),
                HasSubstr("duplicate field `deletes`"));
    // An empty payload is valid: it counts zero three times and leaves the file as it was.
    EXPECT_THAT(apply(Json::object()), HasValue(Json::parse(R"({"added":0,"updated":0,"deleted":0})")));
    EXPECT_EQ(read_file(file), before);
}

TEST_F(NetBoxApplyE2E, AddsUpdatesAndDeletesLandTogether) {
    // Three orderings are tested at once. leaf-2 names leaf-1 as jump host though leaf-1 comes
    // after it; core and its jump host bastion go together; and edge is looked up by its old id
    // while the input carries the new one. They pass only if references are judged on the final
    // state.
    const Json payload = {
        {"adds",
         {device_input("leaf-2", "10.2.0.2", {{"jump_via", "leaf-1"}, {"netbox_id", "12"}}),
          device_input("leaf-1", "10.2.0.1",
                       {{"group", "DC2"}, {"tags", {"lab", "role:leaf"}}, {"netbox_id", "11"}})}},
        {"updates",
         {{{"id", "edge"},
           {"input", device_input("edge-renamed", "10.0.0.33", {{"group", "DC9"}, {"netbox_id", "3"}})}},
          {{"id", "old"}, {"input", device_input("old", "10.0.0.4")}}}},
        {"deletes", {"core", "bastion"}},
    };
    ASSERT_THAT(apply(payload), HasValue(Json::parse(R"({"added":2,"updated":2,"deleted":2})")));
    const Json devices = toml_devices();
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d["id"]);
    // Updated devices keep their place, even when renamed, and the new ones follow in the order of
    // the payload, not in the order of their jump hosts.
    EXPECT_THAT(ids, ElementsAre("edge-renamed", "old", "leaf-2", "leaf-1"));
    EXPECT_EQ(devices[0]["host"], "10.0.0.33");
    EXPECT_EQ(devices[0]["group"], "DC9");
    // The input for old had a null netbox_id, so the update takes the key out of the file and with
    // it the link to NetBox.
    EXPECT_FALSE(devices[1].contains("netbox_id"));
    EXPECT_EQ(devices[2]["jump_via"], "leaf-1");
    EXPECT_EQ(devices[3]["tags"], Json::parse(R"(["lab","role:leaf"])"));
    // Only the lines of changed devices went; the comments and sessions stay as written.
    const auto changes = line_changes(before, read_file(file));
    for (const auto& line : changes.removed) EXPECT_THAT(line, Not(HasSubstr("api_session"))) << line;
    // The prefix runs up to the first device table. find() gives the line break that ends the last
    // line before the blank one, and the + 1 keeps that break in the compared text.
    EXPECT_THAT(read_file(file), StartsWith(before.substr(0, before.find("\n\n[[device]]") + 1)));
    EXPECT_THAT(read_file(file), HasSubstr("# keep this note\n"));
}

TEST_F(NetBoxApplyE2E, AnInventoryInErrorStateIsNotEdited) {
    // The table header is not closed, so the file does not parse. It replaces the inventory from
    // SetUp() before the first call starts the driver.
    write_file(file, "[[device]\nbroken");
    const std::string broken = read_file(file);
    EXPECT_THAT(
        apply({{"deletes", {"old"}}}),
        FailsWith(StartsWith("inventory file is in error state — fix manually before editing in-app: ")));
    // The sessions live in the same file, so with the inventory unreadable there is none to fetch
    // with either.
    EXPECT_THAT(preview(), Not(Succeeds()));
    EXPECT_EQ(read_file(file), broken);
}

}  // namespace
}  // namespace corvane::e2e
