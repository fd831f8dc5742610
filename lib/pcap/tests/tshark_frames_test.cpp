// Packet numbers, times and lengths as corvane-pcap-dump prints them equal
// tshark's for every layout the reader knows; the totals equal capinfos'.

#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "capture_builder.hpp"
#include "peers.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

// µs from tshark's "seconds.fraction" text, cut (not rounded) like the reader.
std::int64_t epoch_us(const std::string& text) {
    // The fraction is padded or cut to exactly six digits: "1.5" gives "500000" and so 1500000,
    // while "1.2345678" gives "234567" and so 1234567. Without a dot, substr takes the whole text
    // as seconds and the fraction is six zeros.
    const auto dot = text.find('.');
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    frac.resize(6, '0');
    return std::stoll(text.substr(0, dot)) * 1'000'000 + std::stoll(frac);
}

// Builds a Linux cooked header of 16 bytes, with the protocol as its last field, just before the
// payload.
Buf sll(std::uint16_t proto, const Buf& payload) {
    Buf b;
    put16(b, 0);  // packet type: to us
    put16(b, 1);  // ARPHRD_ETHER
    put16(b, 6);
    b.insert(b.end(), mac_a.begin(), mac_a.end());
    // The address field is 8 bytes wide whatever the address length, so two bytes of padding
    // follow the 6-byte MAC.
    put16(b, 0);
    put16(b, proto);
    append(b, payload);
    return b;
}

// The second cooked form takes 20 bytes and puts the protocol first; the interface index is new,
// and the address is padded to 8 bytes as before.
Buf sll2(std::uint16_t proto, const Buf& payload) {
    Buf b;
    put16(b, proto);
    put16(b, 0);
    put32(b, 1);  // interface index
    put16(b, 1);
    b.push_back(4);  // outgoing
    b.push_back(6);
    b.insert(b.end(), mac_a.begin(), mac_a.end());
    put16(b, 0);
    append(b, payload);
    return b;
}

// Twelve frames whose payloads grow by 7 bytes, from 0 to 77, so that a swapped or skipped record
// shows in the lengths. Record 3 claims an original length of 1514, more than was captured, which
// keeps the two length columns apart. The time step of 1,234,567 µs changes both seconds and
// fraction.
std::vector<Rec> mixed_records() {
    std::vector<Rec> recs;
    for (std::uint32_t i = 0; i < 12; ++i) {
        Buf frame = eth_ip(6, tcp(40000 + i, 443, 1000 * i, 7, 0x18, 512, Buf(i * 7, 'x')), i % 2 == 0);
        recs.push_back({frame, 1'700'000'000'000'000ULL + i * 1'234'567ULL, i == 3 ? 1514u : 0u});
    }
    return recs;
}

// Compares our dump, tshark and capinfos on one file that must hold exactly expected_packets whole
// packets. The sizes are asserted first because the loop indexes both lists.
void expect_same_frames(const fs::path& path, std::size_t expected_packets) {
    SCOPED_TRACE(path.filename().string());
    const auto ours = dump_lines(path);
    const auto theirs =
        tshark_fields(path, {"frame.number", "frame.time_epoch", "frame.cap_len", "frame.len"});
    // The dump ends with one summary object after the packets, hence the extra line; it is read
    // through ours.back() below.
    ASSERT_EQ(ours.size(), expected_packets + 1);
    ASSERT_EQ(theirs.size(), expected_packets);
    for (std::size_t i = 0; i < expected_packets; ++i) {
        ASSERT_EQ(theirs[i].size(), 4u);
        EXPECT_EQ(ours[i]["number"].get<std::uint64_t>(), std::stoull(theirs[i][0])) << i;
        EXPECT_EQ(ours[i]["ts_us"].get<std::int64_t>(), epoch_us(theirs[i][1])) << i;
        EXPECT_EQ(ours[i]["caplen"].get<std::uint64_t>(), std::stoull(theirs[i][2])) << i;
        EXPECT_EQ(ours[i]["origlen"].get<std::uint64_t>(), std::stoull(theirs[i][3])) << i;
    }
    const auto& end = ours.back();
    EXPECT_EQ(end["packets"], expected_packets);
    EXPECT_FALSE(end["truncated"].get<bool>());
    EXPECT_FALSE(end["corrupt"].get<bool>());

    // capinfos reads the original file (gzip included) and counts the same.
    const RunResult info = run("capinfos -c -d -M " + quoted(path) + " 2>/dev/null");
    // The matches point into info.out, so info has to stay alive and unchanged while m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Number of packets:\s*(\d+))"))) << info.out;
    EXPECT_EQ(std::stoull(m[1]), expected_packets);
    // capinfos' data size adds up original lengths, not captured ones, so record 3 counts as 1514
    // bytes here.
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < expected_packets; ++i) bytes += ours[i]["origlen"].get<std::uint64_t>();
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Data size:\s*(\d+) bytes)"))) << info.out;
    EXPECT_EQ(std::stoull(m[1]), bytes);
}

// Each test gets a fresh fixture object and with it its own directory, so file names need only be
// unique within a test.
class TsharkFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all.
        if (!have_tool("tshark") || !have_tool("capinfos")) GTEST_SKIP() << "tshark is not installed";
    }
    TempDir dir;
};

TEST_F(TsharkFrames, ClassicInBothByteOrdersAndResolutions) {
    for (const bool big : {false, true})
        for (const bool nano : {false, true}) {
            const fs::path path = dir / fmt::format("c-{}-{}.pcap", big ? "be" : "le", nano ? "ns" : "us");
            write_file(path, pcap_file(mixed_records(), 1, big, nano));
            expect_same_frames(path, 12);
        }
}

TEST_F(TsharkFrames, PcapngWithTwoInterfacesOfDifferentResolution) {
    Buf file = ng_shb();
    append(file, ng_idb(1, 65535, 6));
    append(file, ng_idb(1, 65535, 9));
    const auto recs = mixed_records();
    for (std::size_t i = 0; i < recs.size(); ++i) {
        // Records 1, 4, 7 and 10 go to the nanosecond interface. The extra 999 ns must be cut off,
        // not rounded up, or the time would come out one microsecond late.
        const bool nano = i % 3 == 1;
        const std::uint64_t ticks = nano ? recs[i].ts_us * 1000 + 999 : recs[i].ts_us;
        append(file, ng_epb(nano ? 1 : 0, ticks, recs[i].data, recs[i].origlen));
    }
    write_file(dir / "two.pcapng", file);
    expect_same_frames(dir / "two.pcapng", 12);
}

TEST_F(TsharkFrames, LinuxCookedForms) {
    std::vector<Rec> one, two;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const Buf ip = ipv4({127, 0, 0, 1}, {127, 0, 0, 1}, 17, udp(5000 + i, 53, Buf(12 + i, 0)));
        one.push_back({sll(0x0800, ip), 1'700'000'100'000'000ULL + i});
        two.push_back({sll2(0x0800, ip), 1'700'000'200'000'000ULL + i * 1000});
    }
    // 113 and 276 are the link types of the two cooked forms; each must go with the header built
    // for it.
    write_file(dir / "sll.pcap", pcap_file(one, 113));
    write_file(dir / "sll2.pcap", pcap_file(two, 276));
    expect_same_frames(dir / "sll.pcap", 5);
    expect_same_frames(dir / "sll2.pcap", 5);
    // Cooked headers carry no Ethernet layer; the IP layers are decoded.
    const auto ours = dump_lines(dir / "sll2.pcap");
    EXPECT_EQ(ours[0]["layers"][0]["protocol"], "ipv4");
    EXPECT_EQ(ours[0]["layers"][1]["protocol"], "udp");
}

TEST_F(TsharkFrames, MultiMemberGzip) {
    const Buf capture = pcap_file(mixed_records());
    Buf gz;
    // Members are cut every 200 bytes regardless of record borders, so a packet can begin in one
    // member and end in the next.
    for (std::size_t at = 0; at < capture.size(); at += 200)
        append(gz, gzip(Buf(capture.begin() + static_cast<long>(at),
                            capture.begin() + static_cast<long>(std::min(capture.size(), at + 200)))));
    write_file(dir / "multi.pcap.gz", gz);
    expect_same_frames(dir / "multi.pcap.gz", 12);
}

TEST_F(TsharkFrames, CutFileKeepsThePacketsBeforeTheCut) {
    Buf capture = pcap_file(mixed_records());
    // The last frame carries 77 payload bytes, so losing 5 damages only that record. The 11 whole
    // packets and the summary make the 12 lines expected below.
    capture.resize(capture.size() - 5);
    write_file(dir / "cut.pcap", capture);
    const auto ours = dump_lines(dir / "cut.pcap");
    ASSERT_EQ(ours.size(), 12u);
    EXPECT_TRUE(ours.back()["truncated"].get<bool>());
    // The expected offset is the end of the last whole record: the 24-byte file header, then 16
    // bytes of record header plus the captured bytes for each packet.
    std::uint64_t end = 24;
    for (std::size_t i = 0; i < 11; ++i) end += 16 + ours[i]["caplen"].get<std::uint64_t>();
    EXPECT_EQ(ours.back()["end_offset"], end);
    EXPECT_EQ(tshark_fields(dir / "cut.pcap", {"frame.number"}).size(), 11u);
}

TEST_F(TsharkFrames, OpenErrorGoesToStandardErrorWithExitOne) {
    write_file(dir / "junk", bytes_of("junk"));
    // Standard error is folded into the captured output, so the exact comparison also shows that
    // nothing else was printed.
    const RunResult r = run(std::string(CORVANE_PCAP_DUMP) + " " + quoted(dir / "junk") + " 2>&1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "not a pcap or pcapng file (unrecognized magic)\n");
}

}  // namespace
}  // namespace corvane::pcap
