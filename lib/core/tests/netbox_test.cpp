/*
 * Follows NetBox device data from page text to the preview of an inventory sync. Page texts go
 * into `NetBoxPageReader`, whose records are compared with the inventory by `diff`;
 * `unique_candidates` then gives new devices ids that are still free, and `NetBoxSyncPreview`
 * turns the result into JSON. The rules for hosts and vendor tags are tested separately, because
 * the comparison rests on them. All input is built in memory, and small helpers reduce a diff to
 * strings that a table can state.
 */
#include "core/import/netbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::core::import {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads a single page and accepts it whether or not more pages are announced. `take` is called on
// an rvalue, so the reader is used up afterwards.
NetBoxDevices read_page(std::string_view text) {
    NetBoxPageReader reader;
    EXPECT_NE(reader.add_page_text(text), NetBoxPageReader::PageText::invalid) << text;
    return std::move(reader).take();
}

// Text is trimmed, and a name or site left blank counts as absent, whereas an empty role slug
// stays an empty string. The IPv4 address is preferred, IPv6 steps in when it is null, and the
// prefix length is cut off. A status that is not an object becomes "unknown", tags without a slug
// are dropped, and tags that are not a list give none.
TEST(NetBoxRecords, EntriesAreReadFieldByField) {
    const auto parsed = read_page(R"({"count":3,"next":null,"results":[
        {"id":17,"name":"  core-sw1 ","status":{"value":"active"},"site":{"name":" DC1 "},
         "role":{"slug":""},"platform":{"slug":"ios"},"primary_ip4":{"address":"10.0.0.1/24"},
         "primary_ip6":{"address":"2001:db8::1/64"},"tags":[{"slug":"lab"},{"name":"no slug"},"bare"],
         "serial":"ignored"},
        {"id":"x-7","name":"   ","status":"active","site":{"name":"  "},"primary_ip4":null,
         "primary_ip6":{"address":"2001:db8::5/64"},"tags":{"slug":"not a list"}},
        {"id":null},{"id":""},{"id":{"a":1}},{"name":"no id"},
        {"id":18,"primary_ip4":{"address":"/24"}}]})");
    // Seven entries go in. Those whose id is null, empty, an object or missing are skipped, each
    // with its own warning, which leaves three.
    ASSERT_EQ(parsed.devices.size(), 3u);
    const auto& a = parsed.devices[0];
    EXPECT_EQ(a, (NetBoxDevice{"17", "core-sw1", "active", "DC1", "", "ios", "10.0.0.1", {"lab"}}));
    const auto& b = parsed.devices[1];
    EXPECT_EQ(
        b, (NetBoxDevice{
               "x-7", std::nullopt, "unknown", std::nullopt, std::nullopt, std::nullopt, "2001:db8::5", {}}));
    // "/24" leaves an empty address, not an absent one; `derive_host` has to cope with both.
    EXPECT_EQ(parsed.devices[2].primary_ip, "");
    EXPECT_THAT(parsed.warnings, ElementsAre("page 1: skipped a device entry with no usable id",
                                             "page 1: skipped a device entry with no usable id",
                                             "page 1: skipped a device entry with no usable id",
                                             "page 1: skipped a device entry with no usable id"));
}

// Every call counts as a page, even one that cannot be parsed, so the object without results is
// page 3 and the bare string page 7. An unparsable page is reported through the return value alone
// and adds no warning, and the reader goes on to accept the page after it.
TEST(NetBoxRecords, PagesAreNumberedAndShapesOtherThanAListAreWarnedAbout) {
    NetBoxPageReader reader;
    using P = NetBoxPageReader::PageText;
    // A `next` value that is not null only signals that more pages follow.
    EXPECT_EQ(reader.add_page_text(R"({"next":"http://elsewhere/","results":[]})"), P::more);
    // A bare array is accepted as a device list and, having no `next`, counts as the last page.
    EXPECT_EQ(reader.add_page_text(R"([{"id":1},{"id":2.5}])"), P::last);
    EXPECT_EQ(reader.add_page_text(R"({"detail":"Invalid token."})"), P::last);
    EXPECT_EQ(reader.add_page_text("<html><body>Log in</body></html>"), P::invalid);
    // Well-formed JSON, but nested 100000 deep: it has to be refused as invalid, not followed
    // until the stack runs out.
    EXPECT_EQ(reader.add_page_text(std::string(100000, '[') + std::string(100000, ']')), P::invalid);
    EXPECT_EQ(reader.add_page_text(R"({"results":[{"id":3}],"next":null})"), P::last);
    EXPECT_EQ(reader.add_page_text(R"("text")"), P::last);
    EXPECT_EQ(reader.pages(), 7u);
    auto parsed = std::move(reader).take();
    std::vector<std::string> ids;
    for (const auto& d : parsed.devices) ids.push_back(d.id);
    EXPECT_THAT(ids, ElementsAre("1", "2.5", "3"));
    EXPECT_THAT(parsed.warnings, ElementsAre("page 3: not a NetBox device list (no `results` array)",
                                             "page 7: not a NetBox device list (no `results` array)"));
}

// An id is its JSON text, however large: none is rounded into a float.
TEST(NetBoxRecords, LargeIdsKeepTheirText) {
    // The values sit just at or past the limits of number types: the largest unsigned 64-bit value
    // and one more, one below the smallest signed 64-bit value, and 2^53 + 1, which a double
    // cannot hold exactly.
    const auto parsed = read_page(
        R"({"results":[{"id":18446744073709551615},{"id":18446744073709551616},)"
        R"({"id":123456789012345678901234567890},{"id":-9223372036854775809},{"id":9007199254740993}]})");
    std::vector<std::string> ids;
    for (const auto& d : parsed.devices) ids.push_back(d.id);
    EXPECT_THAT(ids,
                ElementsAre("18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
                            "-9223372036854775809", "9007199254740993"));
}

// The reader's limit holds across pages, however they are cut.
TEST(NetBoxRecords, TheReaderTakesNoDevicePastItsLimit) {
    // With a limit of 3, the first page fills two places and the second only one, so ids 4 and 5
    // are dropped.
    NetBoxPageReader reader(3);
    using P = NetBoxPageReader::PageText;
    EXPECT_EQ(reader.add_page_text(R"({"results":[{"id":1},{"id":2}],"next":"n"})"), P::more);
    EXPECT_FALSE(reader.full());
    // Still answers that more pages follow, although the limit is reached. A caller that wants to
    // stop fetching has to ask `full()` as well.
    EXPECT_EQ(reader.add_page_text(R"({"results":[{"id":3},{"id":4},{"id":5}],"next":"n"})"), P::more);
    EXPECT_TRUE(reader.full());
    EXPECT_EQ(reader.devices(), 3u);
}

// Both routes must keep the two identical entries as two records, since merging duplicates is not
// the parser's task. The empty array is a valid page and causes no warning.
TEST(NetBoxRecords, ParsedValuesAndPageTextsGiveTheSameRecords) {
    const char* text = R"({"results":[{"id":5,"name":"a"},{"id":5,"name":"a"}]})";
    const auto from_values = parse_devices({JsonInput::parse(text), JsonInput::parse("[]")});
    EXPECT_EQ(from_values.devices, read_page(text).devices);
    EXPECT_EQ(from_values.devices.size(), 2u);
    EXPECT_THAT(from_values.warnings, IsEmpty());
}

// The address wins over the name. A name serves as host only if it has no white space anywhere,
// and that includes the no-break space U+00A0 and the ideographic space U+3000. If neither is
// usable the result is empty, and `diff` skips such a device when it is not in the inventory.
TEST(NetBoxRecords, HostIsTheAddressElseANameWithoutWhiteSpace) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> ip;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"core-sw1", "10.0.0.1", "10.0.0.1"},
        {"core-sw1", std::nullopt, "core-sw1"},
        {"core switch 1", std::nullopt, std::nullopt},
        {"core\u00A0sw1", std::nullopt, std::nullopt},
        {"core\u3000sw1", std::nullopt, std::nullopt},
        // An address of only a prefix length is no address.
        {"core-sw1", "", "core-sw1"},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        NetBoxDevice d;
        d.id = "1";
        d.name = c.name;
        d.primary_ip = c.ip;
        EXPECT_EQ(derive_host(d), c.host) << c.name.value_or("-") << " / " << c.ip.value_or("-");
    }
}

// Slugs are trimmed and lower-cased, and other characters become underscores, so "Ubuntu 22.04"
// turns into "ubuntu_22_04". Characters outside ASCII count as separators too. Known names are
// then mapped to one tag: "ios" gives "cisco_ios", and "cisco-nx-os" gives "nxos". Names without a
// mapping keep their cleaned form, as "linux" does, while absent, blank or punctuation-only slugs
// give "unknown".
TEST(NetBoxRecords, PlatformSlugsMapToVendorTags) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "unknown"},
        {"unknown", "unknown"},
        {"---", "unknown"},
        {" \t ", "unknown"},
        {"Cisco-IOS-XE", "cisco_ios_xe"},
        {"ios", "cisco_ios"},
        {"IOS_XR", "cisco_ios_xr"},
        {"nxos", "nxos"},
        {"cisco-nx-os", "nxos"},
        {"JUNIPER_JUNOS", "junos"},
        {"PAN-OS", "pan_os"},
        {"Palo Alto PAN-OS", "palo_alto_pan_os"},
        {" eos ", "arista_eos"},
        {"ubiquiti-unifi", "unifi"},
        {"linux", "linux"},
        {"_fortinet..os__/x_", "_fortinet_os__x"},
        {"Ubuntu 22.04", "ubuntu_22_04"},
        {"mikrotik-routeröS", "mikrotik_router_s"},
        {"local-shell", "unknown"},
    };
    for (const auto& [platform, tag] : cases)
        EXPECT_EQ(vendor_tag_for_platform(platform), tag) << platform.value_or("(none)");
}

// Without a `netbox_id` the device is not linked, so the diff neither compares it nor calls it
// stale. An empty string is not the same as none: it still counts as a link, as the stale case in
// the table shows.
inventory::Device inv_device(std::string id, std::string host, std::string vendor = "cisco_ios",
                             std::optional<std::string> group = std::nullopt,
                             std::optional<std::string> netbox_id = std::nullopt) {
    inventory::Device d;
    d.id = std::move(id);
    d.host = std::move(host);
    d.vendor = inventory::Vendor::from_tag(vendor);
    d.group = std::move(group);
    d.netbox_id = std::move(netbox_id);
    return d;
}

// Role and tags stay at their defaults; a test that needs them sets them afterwards.
NetBoxDevice nb(std::string id, std::optional<std::string> name, std::optional<std::string> ip,
                std::optional<std::string> platform = std::nullopt,
                std::optional<std::string> site = std::nullopt) {
    NetBoxDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.status = "active";
    d.primary_ip = std::move(ip);
    d.platform = std::move(platform);
    d.site = std::move(site);
    return d;
}

// What a diff comes to, in a form a table can state.
struct Outcome {
    std::vector<std::string> new_ids{};  // proposed id after the uniqueness step, "!" when it collides
    std::vector<std::string> changes{};  // "device:field:current>incoming"
    std::vector<std::string> stale{};
    std::vector<std::string> skipped{};
    std::uint64_t unchanged = 0;

    // Compares all five members, so whatever a table row leaves out is still checked: it must be
    // empty, or 0 for the count.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to print a mismatch readably.
void PrintTo(const Outcome& o, std::ostream* os) {
    const auto list = [os](const char* name, const std::vector<std::string>& v) {
        *os << name << "[";
        for (const auto& s : v) *os << s << ";";
        *os << "] ";
    };
    list("new", o.new_ids);
    list("changes", o.changes);
    list("stale", o.stale);
    list("skipped", o.skipped);
    *os << "unchanged " << o.unchanged;
}

Outcome outcome(const std::vector<inventory::Device>& inventory, const std::vector<NetBoxDevice>& fetched) {
    // The diff only proposes ids; making them unique is a separate step that needs the ids already
    // in the inventory.
    auto d = diff(inventory, fetched);
    std::vector<std::string> ids;
    for (const auto& dev : inventory) ids.push_back(dev.id);
    Outcome o;
    // Proposed ids must differ from the inventory's and from one another, so the order of the new
    // devices decides who gets which suffix.
    for (const auto& w : unique_candidates(d.new_devices, ids))
        o.new_ids.push_back(w.candidate.proposed_device_id + (w.collides ? "!" : ""));
    // Gives one string per changed field, not per device. An empty current value leaves nothing
    // between the colon and the arrow, as in "r1:group:>DC1".
    for (const auto& c : d.changed)
        for (const auto& f : c.changes)
            o.changes.push_back(c.device_id + ":" + std::string(f.field) + ":" + f.current + ">" +
                                f.incoming);
    // Lists the inventory's own device id, not the NetBox id.
    for (const auto& s : d.stale) o.stale.push_back(s.device_id);
    o.skipped = d.skipped;
    o.unchanged = d.unchanged;
    return o;
}

// Devices are matched by NetBox id alone, never by name or host. A value that NetBox does not
// supply, be it site, platform or a usable host, counts as no drift, so the inventory keeps its
// own. Differences are listed in the order host, vendor, group.
TEST(NetBoxDiff, Cases) {
    // Takes "core-sw1" and then every suffix from -2 to -99, 99 devices in all, so the first free
    // id is "core-sw1-100". None has a `netbox_id`, which keeps them out of the stale list.
    std::vector<inventory::Device> crowded{inv_device("core-sw1", "10.9.9.9")};
    for (int i = 2; i <= 99; ++i) crowded.push_back(inv_device("core-sw1-" + std::to_string(i), "10.9.9.9"));

    struct Case {
        const char* name;
        std::vector<inventory::Device> inventory;
        std::vector<NetBoxDevice> fetched;
        Outcome expected;
    };
    // Duplicates are treated differently on each side. If two inventory devices share a NetBox id,
    // the later one is compared and the earlier is reported nowhere. If a NetBox id is fetched
    // twice, both copies are handled: a known device lists its change twice, and a new one gets
    // "leaf" and "leaf-2". An empty fetch makes every linked device stale. The names "core-sw1"
    // and "core sw1" propose the same id, so with that and -2 taken they become -3 and -4.
    const Case cases[] = {
        {"unchanged",
         {inv_device("r1", "10.0.0.1", "cisco_ios", "DC1", "1")},
         {nb("1", "r1", "10.0.0.1", "ios", "DC1")},
         {.unchanged = 1}},
        {"host, vendor and group drift in that order",
         {inv_device("r1", "10.0.0.1", "junos", "DC1", "1")},
         {nb("1", "r1", "10.0.0.2", "arista-eos", "DC2")},
         {.changes = {"r1:host:10.0.0.1>10.0.0.2", "r1:vendor:junos>arista_eos", "r1:group:DC1>DC2"}}},
        {"cisco_nxos is the nxos tag",
         {inv_device("n1", "10.0.0.1", "cisco_nxos", std::nullopt, "1")},
         {nb("1", "n1", "10.0.0.1", "nxos")},
         {.unchanged = 1}},
        {"no site, no platform: no group or vendor drift",
         {inv_device("r1", "10.0.0.1", "junos", "DC1", "1")},
         {nb("1", "r1", "10.0.0.1")},
         {.unchanged = 1}},
        {"a site for a device without a group",
         {inv_device("r1", "10.0.0.1", "cisco_ios", std::nullopt, "1")},
         {nb("1", "r1", "10.0.0.1", std::nullopt, "DC1")},
         {.changes = {"r1:group:>DC1"}}},
        {"no address and a spaced name: no host drift",
         {inv_device("r1", "10.0.0.1", "cisco_ios", std::nullopt, "1")},
         {nb("1", "core switch 1", std::nullopt)},
         {.unchanged = 1}},
        {"the /24 address falls back to the name",
         {inv_device("r1", "10.0.0.1", "cisco_ios", std::nullopt, "1")},
         {nb("1", "r1", ""), nb("2", "leaf-1", "")},
         {.new_ids = {"leaf-1"}, .changes = {"r1:host:10.0.0.1>r1"}}},
        {"duplicate netbox_id: only the later device is compared",
         {inv_device("old", "10.0.0.5", "cisco_ios", std::nullopt, "1"),
          inv_device("new", "10.0.0.1", "cisco_ios", std::nullopt, "1")},
         {nb("1", "r1", "10.0.0.1")},
         {.unchanged = 1}},
        {"the same NetBox id twice",
         {inv_device("r1", "10.0.0.1", "cisco_ios", std::nullopt, "1")},
         {nb("1", "r1", "10.0.0.2"), nb("1", "r1", "10.0.0.2"), nb("7", "leaf", "10.1.1.1"),
          nb("7", "leaf", "10.1.1.1")},
         {.new_ids = {"leaf", "leaf-2"},
          .changes = {"r1:host:10.0.0.1>10.0.0.2", "r1:host:10.0.0.1>10.0.0.2"}}},
        {"stale and empty fetch",
         {inv_device("a", "10.0.0.1", "cisco_ios", std::nullopt, "1"), inv_device("b", "10.0.0.2"),
          inv_device("c", "10.0.0.3", "cisco_ios", std::nullopt, "")},
         {},
         {.stale = {"a", "c"}}},
        {"a taken name gets the next free suffix",
         {inv_device("core-sw1", "10.9.9.9"), inv_device("core-sw1-2", "10.9.9.8")},
         {nb("5", "core-sw1", "10.0.0.1"), nb("6", "core sw1", "10.0.0.2")},
         {.new_ids = {"core-sw1-3", "core-sw1-4"}}},
        {"all suffixes up to -99 taken: the count goes on",
         crowded,
         {nb("5", "core-sw1", "10.0.0.1"), nb("6", "core-sw1", "10.0.0.2")},
         {.new_ids = {"core-sw1-100", "core-sw1-101"}}},
        {"nothing to connect to",
         {},
         {nb("8", "core switch 1", std::nullopt), nb("9", std::nullopt, std::nullopt)},
         {.skipped =
              {"NetBox device 8 (core switch 1) has no primary IP and no usable name — nothing to connect to",
               "NetBox device 9 (unnamed) has no primary IP and no usable name — nothing to connect to"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.inventory, c.fetched), c.expected) << c.name;
}

TEST(NetBoxDiff, CandidatesCarryTheDeviceAndItsRoleAsATag) {
    NetBoxDevice n = nb("42", std::nullopt, "10.0.0.7", std::nullopt, "DC1");
    n.status = "planned";
    n.tags = {"lab", "edge"};
    n.role = "";
    const auto d = diff({}, {n});
    // Stops on a wrong count, since the JSON below describes exactly one new device.
    ASSERT_EQ(d.new_devices.size(), 1u);
    // The changed, stale and warning entries are filled in by hand, so that each of those sections
    // has content in the text.
    NetBoxSyncPreview preview;
    preview.new_devices = unique_candidates(d.new_devices, {});
    preview.fetched = 1;
    preview.warnings = {"w"};
    preview.stale = {{"s", "9", "10.1.1.1"}};
    preview.changed = {{"r1", "1", {{"host", "a", "b"}}, std::nullopt}};
    // Fixes the exact text, including the order of the keys. Empty lists, zero counts and an
    // absent refusal are written out as [], 0 and null instead of being left out.
    EXPECT_EQ(
        preview.json_text(),
        R"({"new":[{"netbox_id":"42","proposed_device_id":"10-0-0-7","host":"10.0.0.7","name":"10.0.0.7",)"
        R"("status":"planned","vendor_tag":"unknown","group":"DC1","tags":["lab","edge","role:"],)"
        R"("collides":false,"refused":null}],"changed":[{"device_id":"r1","netbox_id":"1","changes":[{"field":"host",)"
        R"("current":"a","incoming":"b"}],"refused":null}],"stale":[{"device_id":"s","netbox_id":"9","host":"10.1.1.1"}],)"
        R"("unchanged":0,"skipped":[],"warnings":["w"],"fetched":1})");
    Json tree = preview;
    // The comparison is between strings, so the JSON tree has to match the direct text in key
    // order as well as in content. A field added to one form must appear in the same place in the
    // other.
    EXPECT_EQ(tree.dump(), preview.json_text());
}

}  // namespace
}  // namespace corvane::core::import
