// The capture commands through corvane-ipc on generated captures: the
// registry's limit, switch and file checks, the packet views against tshark,
// filter errors, packet detail and bytes, conversations, findings and the
// overview.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pcap/tests/filter_cases.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
namespace pt = corvane::pcap::testing;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Numbers = std::vector<std::uint64_t>;

// Compared as the whole error text, so a command that fails for another reason, such as an unknown
// capture id, does not pass for one that was switched off.
constexpr const char* disabled = "packet capture is disabled on this installation";

// Writes two capture files for each test. The helpers open(), listed() and rows() use the running
// process directly, so a test has to call driver() before any of them.
class PcapE2E : public ::testing::Test {
protected:
    PcapE2E() {
        pt::write_file(mixed, pt::pcap_file(pt::mixed_traffic()));
        pt::write_file(empty, pt::pcap_file({}));
    }

    // Each call ends the process started before and begins a new one, with no captures open.
    // References returned earlier are invalid from then on. The home and XDG directories lie in
    // the temporary directory, which keeps the user's own settings out of the test.
    IpcDriver& driver(std::string enabled = "") {
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"CORVANE_PCAP_ENABLED", std::move(enabled)},
            {"CORVANE_PCAP_AGENT_ACCESS", ""},
        });
        return *m_driver;
    }

    // A failed open marks the test as failed but does not stop it, so the later checks still run
    // and may fail as a consequence.
    std::string open(const fs::path& path) {
        auto summary = m_driver->call("pcap_open_file", {{"path", path.string()}});
        EXPECT_THAT(summary, Succeeds()) << path;
        return summary ? (*summary)["capture_id"].get<std::string>() : "";
    }

    // Keeps the order of the reply, because tests compare the list with the ids in the order they
    // were opened.
    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        auto list = m_driver->call("pcap_list_open");
        EXPECT_THAT(list, Succeeds());
        if (list)
            for (const auto& s : *list) ids.push_back(s["capture_id"].get<std::string>());
        return ids;
    }

    // The numbers pcap_rows shows for a filter, with its total.
    std::pair<Numbers, std::uint64_t> rows(const std::string& id, const Json& filter,
                                           std::uint32_t offset = 0, std::uint32_t limit = 500) {
        // The filter is passed as JSON so that a test can send null as well as text. The total
        // counts the matches before offset and limit cut out a page, so it can be larger than the
        // list of numbers.
        auto page = m_driver->call(
            "pcap_rows", {{"captureId", id}, {"filter", filter}, {"offset", offset}, {"limit", limit}});
        EXPECT_THAT(page, Succeeds()) << filter.dump();
        Numbers numbers;
        if (!page) return {numbers, 0};
        for (const auto& r : (*page)["rows"]) numbers.push_back(r["number"].get<std::uint64_t>());
        return {numbers, (*page)["total_matched"].get<std::uint64_t>()};
    }

    // Declared before the two paths because they are built from it.
    corvane::testing::TempDir dir;
    const fs::path mixed = dir / "mixed.pcap";
    const fs::path empty = dir / "empty.pcap";

private:
    std::optional<IpcDriver> m_driver;
};

TEST_F(PcapE2E, EightOpenAtMostAndCloseMakesRoom) {
    auto& ipc = driver();
    std::vector<std::string> ids;
    // One file opened eight times: eight independent captures.
    for (int i = 0; i < 8; ++i) ids.push_back(open(mixed));
    for (const auto& id : ids) EXPECT_EQ(id.size(), 36u);
    // Eight different ids, although the path was the same each time: captures are not shared by
    // file.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 8u);
    EXPECT_EQ(listed(), ids);
    EXPECT_THAT(
        ipc.call("pcap_open_file", {{"path", mixed.string()}}),
        FailsWith("8 captures are already open, which is the limit — each one keeps its index in memory. "
                  "Close a capture tab and try again."));
    // Closing answers null for an open capture and for an id that is not open, so closing twice
    // does no harm.
    EXPECT_EQ(ipc.call("pcap_close", {{"captureId", ids[1]}}), Json(nullptr));
    EXPECT_EQ(ipc.call("pcap_close", {{"captureId", "not-open"}}), Json(nullptr));
    ids.erase(ids.begin() + 1);
    EXPECT_EQ(listed(), ids);
    // Closing one capture frees a place under the limit of eight. The new one goes to the end of
    // the list, not into the gap at the second position.
    ids.push_back(open(mixed));
    EXPECT_EQ(listed(), ids);
}

TEST_F(PcapE2E, SummaryKeysAndAnEmptyCapture) {
    auto& ipc = driver();
    auto summary = ipc.call("pcap_open_file", {{"path", empty.string()}});
    ASSERT_THAT(summary, Succeeds());
    EXPECT_EQ(keys_of(*summary),
              (std::vector<std::string>{"capture_id", "name", "packets", "bytes", "duration_us", "first_ts",
                                        "last_ts", "link_type", "snaplen", "live", "index_truncated", "flows",
                                        "findings"}));
    // Starts from the reply because the capture id cannot be known beforehand. The other keys are
    // all overwritten below, so the id is the only value not really checked.
    Json expected = *summary;
    expected["name"] = "empty.pcap";
    for (const char* key : {"packets", "bytes", "duration_us", "first_ts", "last_ts", "flows", "findings"})
        expected[key] = 0;
    expected["link_type"] = "EN10MB";
    expected["snaplen"] = 65535;
    expected["live"] = false;
    expected["index_truncated"] = false;
    EXPECT_EQ(*summary, expected);

    auto full = ipc.call("pcap_open_file", {{"path", mixed.string()}});
    ASSERT_THAT(full, Succeeds());
    EXPECT_EQ((*full)["packets"], 13);
    EXPECT_EQ((*full)["first_ts"], pt::filter_t0);
    // In microseconds: the last packet comes 7 seconds after the first.
    EXPECT_EQ((*full)["duration_us"], 7'000'000);
}

TEST_F(PcapE2E, WhatIsNoCaptureIsRefusedAtOnceAndASymlinkOpens) {
    auto& ipc = driver();
    const fs::path fifo = dir / "fifo.pcap";
    // Opening a FIFO for reading normally blocks until something opens it for writing, so this
    // path shows whether the kind of file is checked before it is opened and read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.pcap");
    fs::create_symlink(mixed, dir / "link.pcap");
    pt::write_file(dir / "text.pcap", pt::bytes_of("not a capture at all"));
    // Nothing writes to the FIFO: a reader that waited for it would time out.
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir / "folder.pcap", dir / "missing.pcap"}) {
        // The short time limit turns a hang into a failure. Besides the FIFO, /dev/zero would keep
        // a reader busy, as it has no end.
        auto r = ipc.call("pcap_open_file", {{"path", path.string()}}, std::chrono::seconds(20));
        EXPECT_FALSE(r.has_value()) << path;
    }
    // A regular file gets past the check on the kind of file and is refused by its first bytes
    // instead, hence the definite message here.
    EXPECT_THAT(ipc.call("pcap_open_file", {{"path", (dir / "text.pcap").string()}}),
                FailsWith("not a pcap or pcapng file (unrecognized magic)"));
    // The refused paths must not take up a place in the list, where they would count towards the
    // limit.
    EXPECT_EQ(listed().size(), 0u);
    // The link is followed to the regular file behind it, and the 13 packets show that it is the
    // mixed capture.
    auto linked = ipc.call("pcap_open_file", {{"path", (dir / "link.pcap").string()}});
    ASSERT_THAT(linked, Succeeds());
    EXPECT_EQ((*linked)["packets"], 13);
}

TEST_F(PcapE2E, SwitchOffRefusesTheCaptureCommandsOnly) {
    // The last value is no known word for off. It switches captures off all the same, so a typing
    // error does not leave them on.
    for (const char* value : {"off", "0", "No", "whatever"}) {
        auto& ipc = driver(value);
        // No capture with the id x is open, yet the error names the switch, so the switch is
        // checked before the id is looked up.
        for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
                 {"pcap_open_file", {{"path", mixed.string()}}},
                 {"pcap_overview", {{"captureId", "x"}}},
                 {"pcap_rows", {{"captureId", "x"}, {"filter", nullptr}, {"offset", 0}, {"limit", 10}}},
                 {"pcap_packet_detail", {{"captureId", "x"}, {"number", 1}}},
                 {"pcap_packet_bytes", {{"captureId", "x"}, {"number", 1}}},
                 {"pcap_conversations", {{"captureId", "x"}, {"by", "bytes"}, {"limit", 10}}},
                 {"pcap_protocol_tree", {{"captureId", "x"}}},
                 {"pcap_findings", {{"captureId", "x"}}},
             })
            EXPECT_THAT(ipc.call(cmd, args), FailsWith(disabled)) << cmd << " " << value;
        // These commands read no capture: listing, closing, checking a filter and naming the
        // fields go on working with captures switched off.
        EXPECT_EQ(ipc.call("pcap_list_open"), Json::array());
        EXPECT_EQ(ipc.call("pcap_close", {{"captureId", "x"}}), Json(nullptr));
        EXPECT_EQ(ipc.call("pcap_validate_filter", {{"expr", "tcp"}}), Json(nullptr));
        auto fields = ipc.call("pcap_filter_fields");
        ASSERT_THAT(fields, Succeeds());
        EXPECT_EQ(fields->size(), 90u);
    }
    // Blank leaves it to the file, which says nothing: on.
    driver("  ");
    // The check is inside open(), which fails the test if the command is refused.
    open(mixed);
}

TEST_F(PcapE2E, RowsMatchTshark) {
    if (!pt::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    driver();
    const auto id = open(mixed);
    std::vector<std::string> filters;
    // Cases not marked as agreeing with tshark are left out here; the next test still runs them
    // against the program's own dissection.
    for (const auto& c : pt::index_only_filters)
        if (c.tshark_agrees) filters.push_back(c.filter);
    filters.insert(filters.end(), pt::dissected_filters.begin(), pt::dissected_filters.end());
    for (const auto& text : filters) {
        const auto theirs = pt::tshark_selects(mixed, text);
        // Stops the test when tshark gave no selection, because the next lines read its value.
        ASSERT_TRUE(theirs) << text;
        // The default limit of 500 is well above the 13 packets, so one page holds the full
        // selection and its size has to equal the total.
        const auto [numbers, total] = rows(id, text);
        EXPECT_EQ(numbers, *theirs) << text;
        EXPECT_EQ(total, theirs->size()) << text;
    }
}

TEST_F(PcapE2E, IndexOnlyFiltersSelectAsWithDissection) {
    driver();
    const auto id = open(mixed);
    // Adding eth.addr makes the filter need dissection without changing what it selects, as each
    // of the 13 packets has an Ethernet layer. The brackets matter: without them "a or b and
    // eth.addr" would bind the added term to b alone.
    for (const auto& c : pt::index_only_filters)
        EXPECT_EQ(rows(id, c.filter), rows(id, "(" + c.filter + ") and eth.addr")) << c.filter;
}

TEST_F(PcapE2E, PagesRowsAndTheirAddresses) {
    auto& ipc = driver();
    const auto id = open(mixed);
    const Numbers all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // A null filter and one of blanks both mean no filter, so each selects the whole capture.
    EXPECT_EQ(rows(id, nullptr), std::make_pair(all, std::uint64_t{13}));
    EXPECT_EQ(rows(id, "   "), std::make_pair(all, std::uint64_t{13}));
    // The filter matches packets 1 to 5, 11 and 12. Offset counts matches, not packet numbers, so
    // skipping 2 and taking 3 gives 3, 4 and 5.
    EXPECT_EQ(rows(id, "tcp", 2, 3), std::make_pair(Numbers{3, 4, 5}, std::uint64_t{7}));
    // An offset equal to the number of matches is no error: the page is empty and the total still
    // says 7.
    EXPECT_EQ(rows(id, "tcp", 7, 3), std::make_pair(Numbers{}, std::uint64_t{7}));
    EXPECT_EQ(rows(id, "tcp", 1, 0), std::make_pair(Numbers{}, std::uint64_t{7}));
    // offset + limit past 2^32 must not wrap to a small end.
    EXPECT_EQ(rows(id, "tcp", 4'294'967'295u, 4'294'967'295u), std::make_pair(Numbers{}, std::uint64_t{7}));
    // In 32 bits, 5 + 4294967295 would wrap to 4, an end before the start, and the page would come
    // out empty. The right answer is the rest of the matches, the sixth and seventh.
    EXPECT_EQ(rows(id, "tcp", 5, 4'294'967'295u), std::make_pair(Numbers{11, 12}, std::uint64_t{7}));

    auto page =
        ipc.call("pcap_rows",
                 {{"captureId", id}, {"filter", "arp or frame.number == 1"}, {"offset", 0}, {"limit", 10}});
    ASSERT_THAT(page, Succeeds());
    EXPECT_EQ(keys_of(*page), (std::vector<std::string>{"rows", "total_matched", "offset"}));
    const Json& syn = (*page)["rows"][0];
    EXPECT_EQ(keys_of(syn), (std::vector<std::string>{"number", "ts_us", "time", "src", "dst", "protocol",
                                                      "length", "info", "analysis"}));
    EXPECT_EQ(syn["time"], "2023-11-14 22:13:20.000");
    EXPECT_EQ(syn["src"], "10.0.0.1");
    EXPECT_EQ(syn["dst"], "10.0.0.2");
    EXPECT_EQ(syn["protocol"], "tcp");
    // Rows come in the order of the capture, not of the filter's terms: packet 1 stands before the
    // ARP packet although arp is named first.
    const Json& arp = (*page)["rows"][1];
    EXPECT_EQ(arp["number"], 8);
    // ARP has no IP header to take addresses from, so the row shows the Ethernet addresses, here
    // with the broadcast address as destination.
    EXPECT_EQ(arp["src"], "00:1b:21:0a:0b:0c");
    EXPECT_EQ(arp["dst"], "ff:ff:ff:ff:ff:ff");
}

TEST_F(PcapE2E, FilterErrorsPointAtTheCharacter) {
    auto& ipc = driver();
    const auto id = open(mixed);
    EXPECT_EQ(ipc.call("pcap_validate_filter", {{"expr", "   "}}), Json(nullptr));
    EXPECT_EQ(ipc.call("pcap_validate_filter", {{"expr", "tcp.port == 443"}}), Json(nullptr));
    for (const std::string bad : {"tcp.prot == 443", "tcp.port ==", "(tcp", "tcp.port == 80 )"}) {
        auto direct = ipc.call("pcap_validate_filter", {{"expr", bad}});
        ASSERT_FALSE(direct.has_value()) << bad;
        // Two blanks in front move the mistake two characters to the right, and the reported
        // position has to move with it.
        auto shifted = ipc.call("pcap_validate_filter", {{"expr", "  " + bad}});
        ASSERT_FALSE(shifted.has_value()) << bad;
        // pcap_rows trims first; the validator counts from the text as sent.
        auto paged =
            ipc.call("pcap_rows", {{"captureId", id}, {"filter", "  " + bad}, {"offset", 0}, {"limit", 1}});
        ASSERT_FALSE(paged.has_value());
        EXPECT_EQ(paged.error(), direct.error()) << bad;
        // Reads the position out of the message. The 14 is the length of the searched text "(at
        // character ", and stoul stops at the closing bracket.
        const auto at = [](const std::string& text) {
            const auto p = text.rfind("(at character ");
            return std::stoul(text.substr(p + 14));
        };
        EXPECT_EQ(at(shifted.error()), at(direct.error()) + 2) << bad;
    }
    // Positions count from 1, so a mistake in the very first word is at character 1.
    EXPECT_THAT(ipc.call("pcap_validate_filter", {{"expr", "tcp.prot == 443"}}),
                FailsWith(HasSubstr("(at character 1)")));
    // Each opener adds one level, so the 257th is the first past the limit of 256 and is reported
    // at character 257. Without a limit, a parser that calls itself for each level could run out
    // of stack on 100000 of them.
    for (const std::string opener : {"(", "!"}) {
        std::string deep;
        for (int i = 0; i < 100'000; ++i) deep += opener;
        deep += "tcp";
        EXPECT_THAT(ipc.call("pcap_validate_filter", {{"expr", deep}}),
                    FailsWith("the filter nests `(` and `not` more than 256 levels deep (at character 257)"));
    }
    auto fields = ipc.call("pcap_filter_fields");
    ASSERT_THAT(fields, Succeeds());
    // Stops the test if the size is wrong, since the last line reads index 89. The first and last
    // names also hold the order of the list in place.
    ASSERT_EQ(fields->size(), 90u);
    EXPECT_EQ((*fields)[0][0], "frame.number");
    EXPECT_EQ((*fields)[89][0], "dhcp.option.hostname");
}

TEST_F(PcapE2E, DetailBytesConversationsTreeFindingsOverview) {
    auto& ipc = driver();
    const auto id = open(mixed);
    // Packets are numbered from 1 to 13, so 0 and 14 are the nearest numbers on either side that
    // do not exist.
    for (std::uint64_t bad : {0u, 14u}) {
        const std::string text = fmt::format("packet {} is not in this capture", bad);
        EXPECT_THAT(ipc.call("pcap_packet_detail", {{"captureId", id}, {"number", bad}}), FailsWith(text));
        EXPECT_THAT(ipc.call("pcap_packet_bytes", {{"captureId", id}, {"number", bad}}), FailsWith(text));
    }
    const auto frames = pt::mixed_traffic();
    auto bytes = ipc.call("pcap_packet_bytes", {{"captureId", id}, {"number", 13}});
    ASSERT_THAT(bytes, Succeeds());
    // Packet 13 is frames[12], because the packet numbers start at 1 and the vector at 0. The
    // bytes have to come back exactly as they were written to the file.
    EXPECT_EQ(bytes->get<std::vector<std::uint8_t>>(), frames[12].data);
    auto detail = ipc.call("pcap_packet_detail", {{"captureId", id}, {"number", 13}});
    ASSERT_THAT(detail, Succeeds());
    ASSERT_GE(detail->size(), 3u);
    EXPECT_EQ(keys_of((*detail)[0]), (std::vector<std::string>{"protocol", "label", "fields"}));
    EXPECT_EQ((*detail)[0]["protocol"], "eth");
    EXPECT_EQ(keys_of((*detail)[0]["fields"][0]), (std::vector<std::string>{"name", "label", "value"}));

    // An unknown sort name is no error: the result has to equal the one sorted by bytes, which the
    // next check asks for by name.
    auto flows = ipc.call("pcap_conversations", {{"captureId", id}, {"by", "no-such-sort"}, {"limit", 2}});
    ASSERT_THAT(flows, Succeeds());
    EXPECT_EQ(*flows,
              ipc.call("pcap_conversations", {{"captureId", id}, {"by", "bytes"}, {"limit", 2}}).value());
    ASSERT_EQ(flows->size(), 2u);
    EXPECT_EQ(keys_of((*flows)[0]),
              (std::vector<std::string>{"flow_id", "endpoints", "protocol", "packets", "bytes", "duration_us",
                                        "retransmit_pct", "resets", "rtt_p50_us"}));
    // A limit of 0 means no rows, not an unlimited number.
    EXPECT_EQ(ipc.call("pcap_conversations", {{"captureId", id}, {"by", "bytes"}, {"limit", 0}}),
              Json::array());

    auto tree = ipc.call("pcap_protocol_tree", {{"captureId", id}});
    ASSERT_THAT(tree, Succeeds());
    // Entries are pairs of protocol and packet count. The count of 13 says that the whole capture
    // is Ethernet.
    EXPECT_EQ((*tree)[0][0], "eth");
    EXPECT_EQ((*tree)[0][1], 13);

    auto findings = ipc.call("pcap_findings", {{"captureId", id}});
    ASSERT_THAT(findings, Succeeds());
    ASSERT_EQ(findings->size(), 1u);
    // Compared as a whole, so the wording, the endpoints and the suggested filter are all fixed.
    // The filter picks connection requests: SYN set and ACK not set.
    EXPECT_EQ((*findings)[0],
              Json({{"severity", "high"},
                    {"rule", "tcp-connection-unanswered"},
                    {"detail",
                     "1 connection attempt(s) got no reply at all: 2001:db8::1:50100 ↔ 2001:db8::2:22. "
                     "Nothing answered — a dropped SYN, a black-holed route, or a silently-discarding "
                     "firewall."},
                    {"filter", "tcp.flags.syn == 1 and tcp.flags.ack == 0"}}));

    auto overview = ipc.call("pcap_overview", {{"captureId", id}});
    ASSERT_THAT(overview, Succeeds());
    EXPECT_THAT(overview->get<std::string>(), StartsWith("CAPTURE  mixed.pcap\n  13 packets · "));
    // The blank at the end of the id comes back in the message, so ids are looked up and reported
    // as sent, without trimming.
    EXPECT_THAT(ipc.call("pcap_overview", {{"captureId", "Nope "}}),
                FailsWith("no capture is open with id Nope "));
    EXPECT_THAT(ipc.call("pcap_findings", {{"captureId", "nope"}}),
                FailsWith("no capture is open with id nope"));
}

}  // namespace
}  // namespace corvane::e2e
