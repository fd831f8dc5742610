/*
 * Feeds the reader files built byte by byte and checks what opening, scanning and re-reading make
 * of them. CaptureFile::open settles format, link type and size and unpacks gzip input into a
 * temporary copy; a Scanner then walks the packets from the path and format it found, and a
 * fetcher goes back to single packets by offset. Damage in the file header makes the open fail
 * with a fixed text, while damage in a later record ends the scan and is marked in its summary.
 * Tests that watch for temporary copies point TMPDIR at an empty folder of their own first.
 */
#include "pcap/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_builder.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::FailsWith;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

// Every packet of a file as the scanner sees it.
struct Scanned {
    // Owned copies, so that packets can still be compared after the scanner is gone.
    std::vector<OwnedPacket> packets;
    ScanSummary summary;
};

// Opens the file a second time through its path, which for gzip input is the temporary copy, so
// the CaptureFile must outlive the call. If no scanner can be made the test is marked as failed
// and the result is empty.
Scanned scan_all(const CaptureFile& file) {
    Scanned s;
    auto scanner = Scanner::create(file.path, file.format);
    EXPECT_TRUE(scanner.has_value());
    if (!scanner) return s;
    s.summary = scanner->for_each([&](const Packet& p) {
        s.packets.push_back({{p.data.begin(), p.data.end()},
                             p.number,
                             p.timestamp_us,
                             p.offset,
                             p.caplen,
                             p.origlen,
                             p.link});
        // False asks for the next packet, so the scan runs until the file ends or a record stops
        // it.
        return false;
    });
    return s;
}

// The tag goes into the source port and into the four payload bytes: tag 3 gives port 1003 and
// four bytes of 3. Frames thus differ in content but not in length, which the tests that compute
// offsets rely on.
Buf small_frame(std::uint8_t tag) {
    return eth_ip(17, udp(1000 + tag, 2000, Buf(4, tag)));
}

// Points TMPDIR at a folder of the test's own, so that temporary copies are seen.
class TmpdirScope {
public:
    // Must be set up before the open that makes the copy. The environment belongs to the whole
    // process, so the old value is put back at the end. It is copied into a string first, because
    // the pointer from getenv may not survive setenv.
    explicit TmpdirScope(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirScope() {
        if (m_old)
            ::setenv("TMPDIR", m_old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Empty means that TMPDIR was not set, and it is then removed again instead of being left as
    // an empty string.
    std::optional<std::string> m_old;
};

// Counts by the start of the name, so it sees copies left by whichever open made them, and nothing
// else in the folder.
std::size_t copies_in(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().filename().string().starts_with("corvane-pcap-");
    return n;
}

TEST(Reader, OpenRefusesWithTheFixedTexts) {
    TempDir dir;
    struct Case {
        std::string name;
        Buf bytes;
        std::string message;
    };
    Buf bad_bom = ng_shb();
    // Bytes 8 to 11 of a section header, after the block type and length, hold the byte-order
    // magic; changing one makes the byte order unknown.
    bad_bom[8] = 0x00;
    const std::vector<Case> cases = {
        {"empty", {}, "capture file is empty"},
        {"three", {0xD4, 0xC3, 0xB2}, "not a pcap or pcapng file (unrecognized magic)"},
        {"text", bytes_of("hello, world"), "not a pcap or pcapng file (unrecognized magic)"},
        {"short-header",
         {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0},
         "capture header is malformed: truncated pcap header"},
        {"short-shb",
         {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0},
         "capture header is malformed: truncated section header"},
        {"bad-bom", bad_bom, "capture header is malformed: bad byte-order magic"},
        {"gzip-of-nothing", gzip({}), "not a pcap or pcapng file (unrecognized magic)"},
    };
    // The file with nothing inside its gzip wrapper is not reported as empty: the file itself has
    // bytes, and it is the unpacked content that matches no format.
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        EXPECT_THAT(CaptureFile::open(dir / c.name), FailsWith(c.message)) << c.name;
    }
    auto missing = CaptureFile::open(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), PcapError::Kind::io);
    // Only the start is fixed, because the rest of the message is not ours to settle.
    EXPECT_THAT(missing.error().message(), ::testing::StartsWith("i/o error: "));
}

TEST(Reader, FifoAndDeviceAreRefusedAtOnce) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for reading would normally wait for a writer, and /dev/zero never ends, so
    // either could hang the program. The scanner is given the paths directly too, since it opens
    // files by itself and needs the same check.
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir.path()}) {
        auto opened = CaptureFile::open(path);
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error().kind(), PcapError::Kind::io) << path;
        EXPECT_THAT(opened.error().message(), ::testing::HasSubstr("not a regular file")) << path;
        auto scanner = Scanner::create(path, {});
        ASSERT_FALSE(scanner);
        EXPECT_EQ(scanner.error().kind(), PcapError::Kind::io);
    }
}

TEST(Reader, SizeCeilingCountsTheFileItself) {
    TempDir dir;
    const fs::path path = dir / "sparse.pcap";
    // Growing the file with truncate leaves a hole, so the 8 GiB take up hardly any disk space.
    // The one real record gives the open a valid header to find.
    write_file(path, pcap_file({{small_frame(1), 1'000'000}}));
    // A sparse file of exactly 8 GiB opens; one byte more does not.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8ULL << 30)), 0);
    auto at_limit = CaptureFile::open(path);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->size_bytes, 8ULL << 30);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>((8ULL << 30) + 1)), 0);
    EXPECT_THAT(CaptureFile::open(path),
                FailsWith("capture file is 8589934593 bytes, over the 8589934592-byte ceiling"));
}

TEST(Reader, GzipCopiesAreRemovedOnEveryFailedOpen) {
    TempDir dir;
    TempDir tmp;
    TmpdirScope scope(tmp.path());
    const Buf capture = pcap_file({{small_frame(1), 1}, {small_frame(2), 2}});
    struct Case {
        std::string name;
        Buf bytes;
        std::uint64_t max_decompressed;
        std::string message;
    };
    Buf corrupt = gzip(capture);
    // One damaged byte in the middle, inside the compressed data; header and trailer stay as they
    // were.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    Buf cut = gzip(capture);
    // The gzip trailer is 8 bytes, so this takes the trailer and the last 2 bytes of compressed
    // data.
    cut.resize(cut.size() - 10);
    const std::vector<Case> cases = {
        {"over", gzip(capture), capture.size() - 1,
         fmt::format("capture file is {} bytes, over the {}-byte ceiling", capture.size(),
                     capture.size() - 1)},
        {"text", gzip(bytes_of("not a capture at all")), 1 << 20,
         "not a pcap or pcapng file (unrecognized magic)"},
        {"bad-header", gzip({0xD4, 0xC3, 0xB2, 0xA1, 0}), 1 << 20,
         "capture header is malformed: truncated pcap header"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        // The last argument is the ceiling for the unpacked size. In the first case it is one byte
        // below what the capture needs, while the compressed file itself is far under its own
        // limit of 1 GiB.
        EXPECT_THAT(CaptureFile::open_with_limits(dir / c.name, 1 << 30, c.max_decompressed),
                    FailsWith(c.message))
            << c.name;
        EXPECT_EQ(copies_in(tmp.path()), 0u) << c.name;
    }
    for (const auto& [name, bytes] : {std::pair{"corrupt", corrupt}, std::pair{"cut", cut}}) {
        write_file(dir / name, bytes);
        auto opened = CaptureFile::open(dir / name);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().kind(), PcapError::Kind::decompress) << name;
        // The reason after the colon is left open; kind and path are what callers can count on.
        EXPECT_THAT(opened.error().message(),
                    ::testing::StartsWith(fmt::format("could not decompress {}: ", (dir / name).string())));
        EXPECT_EQ(copies_in(tmp.path()), 0u) << name;
    }
    // The copy of a good file lives as long as the capture, 0600, and goes with it.
    write_file(dir / "good.pcap.gz", gzip(capture));
    {
        // The inner scope ends the capture's life before the last count, which must be back at
        // zero.
        auto opened = CaptureFile::open(dir / "good.pcap.gz");
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_TRUE(opened->gzipped);
        EXPECT_EQ(opened->size_bytes, capture.size());
        // The name stays that of the file the user chose, while the path leads to the copy and the
        // size is the unpacked one.
        EXPECT_EQ(opened->name, "good.pcap.gz");
        EXPECT_EQ(copies_in(tmp.path()), 1u);
        struct stat st {};
        ASSERT_EQ(::stat(opened->path.c_str(), &st), 0);
        // The mask leaves the permission bits. 0600 keeps other users of a shared temporary folder
        // from reading the traffic.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(copies_in(tmp.path()), 0u);
}

// `head` then `zeros` zero bytes, gzip-compressed a piece at a time.
Buf gzip_then_zeros(const Buf& head, std::uint64_t zeros) {
    // Compresses in pieces, so that hundreds of megabytes of zeros never exist in memory: the same
    // 1 MiB block is fed again and again and the output stays small.
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    Buf out;
    Buf chunk(1 << 16);
    const Buf block(1 << 20, 0);
    // Feeds n bytes and collects what comes out. A completely full chunk means that more output
    // may be waiting, so the loop goes round until there is room left over. With an empty head
    // there is room at once and one pass is enough.
    auto pump = [&](const Buf& in, std::size_t n, int flush) {
        // The cast is needed because zlib declares its input pointer without const; deflate does
        // not write through it.
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
        } while (z.avail_out == 0);
    };
    pump(head, head.size(), Z_NO_FLUSH);
    for (std::uint64_t left = zeros; left > 0;) {
        // The last piece may be shorter than a block. The minimum is taken in 64 bits, before the
        // value is narrowed.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        pump(block, n, Z_NO_FLUSH);
        left -= n;
    }
    // No new input; this writes out what deflate still holds, then the gzip trailer.
    pump(block, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A small gzip file that decompresses to far more than any capture holds is
// refused while it is decompressed, at the first ceiling crossed, and leaves
// no copy behind; a record the scanner stops at ends the copy there.
TEST(Reader, GzipBombsStopAtTheFirstCeilingCrossed) {
    TempDir dir;
    TempDir tmp;
    TmpdirScope scope(tmp.path());
    const Buf header = pcap_file({});
    // A valid header and one record header: two time fields, a captured length one byte over the
    // limit, and an original length of 64. The zeros that follow are never looked at as data.
    Buf bad_record = header;
    put32(bad_record, 0, false);
    put32(bad_record, 0, false);
    put32(bad_record, max_packet_bytes + 1, false);
    put32(bad_record, 64, false);
    struct Case {
        std::string name;
        Buf head;
        std::uint64_t zeros;
        std::optional<std::string> message;  // none: opens, its copy small
    };
    // Sixteen zero bytes read as the header of an empty record, so 256 MiB of zeros hold
    // 16,777,216 records. The ceiling of 5,000,000 is crossed after about 80 MB. The last case has
    // no message, since a bad record is a matter for the scan and not for the open.
    const std::vector<Case> cases = {
        // Zeros: not a capture from its first bytes.
        {"zeros", {}, 256ULL << 20, "not a pcap or pcapng file (unrecognized magic)"},
        // A header and then empty records without end.
        {"records", header, 256ULL << 20,
         fmt::format("could not decompress {}: it holds more than 5000000 records, the most one capture is "
                     "read with",
                     (dir / "records").string())},
        {"bad-record", bad_record, 256ULL << 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, gzip_then_zeros(c.head, c.zeros));
        // The time is printed for whoever reads the log and is not checked, so a slow machine does
        // not fail the test.
        const auto started = std::chrono::steady_clock::now();
        auto opened = CaptureFile::open(dir / c.name);
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf(
            "%s: %lld ms\n", c.name.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (c.message) {
            EXPECT_THAT(opened, FailsWith(*c.message));
            EXPECT_EQ(copies_in(tmp.path()), 0u);
        } else {
            ASSERT_TRUE(opened) << opened.error().message();
            // The size is that of the copy. Staying under 1 MiB shows that unpacking ended at the
            // bad record and did not go through the 256 MiB behind it.
            EXPECT_LT(opened->size_bytes, 1u << 20);
            const Scanned s = scan_all(*opened);
            EXPECT_TRUE(s.packets.empty());
            EXPECT_TRUE(s.summary.corrupt);
        }
    }
}

// A copy whose process died during an open is removed at the next start; one
// held by a live capture, or made a moment ago, is not.
TEST(Reader, StaleGzipCopiesAreRemovedButNotOnesInUse) {
    TempDir dir;
    TempDir tmp;
    TmpdirScope scope(tmp.path());
    write_file(dir / "good.gz", gzip(pcap_file({{small_frame(1), 1}})));
    auto held = CaptureFile::open(dir / "good.gz");
    ASSERT_TRUE(held) << held.error().message();
    // Of the files here this is the one that meets all three conditions for removal: the prefix in
    // its name, old enough, and held by nobody. The others each miss one.
    write_file(tmp / "corvane-pcap-Ab12Cd.pcap", Buf(1000, 1));
    write_file(tmp / "corvane-pcap-young1.pcap", Buf(10, 1));
    write_file(tmp / "other-file.pcap", Buf(10, 1));
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(tmp / "corvane-pcap-Ab12Cd.pcap", old);
    fs::last_write_time(tmp / "other-file.pcap", old);
    // The held copy is made to look old as well, so that its being in use is the only thing that
    // can save it.
    fs::last_write_time(held->path, old);

    EXPECT_EQ(remove_stale_temp_copies(), 1u);
    EXPECT_FALSE(fs::exists(tmp / "corvane-pcap-Ab12Cd.pcap"));
    EXPECT_TRUE(fs::exists(tmp / "corvane-pcap-young1.pcap"));
    EXPECT_TRUE(fs::exists(tmp / "other-file.pcap"));
    EXPECT_TRUE(fs::exists(held->path));
    // Reading it once more shows that the copy is still whole and not just present.
    EXPECT_TRUE(scan_all(*held).packets.size() == 1u);
}

TEST(Reader, ConcatenatedGzipMembersDecodeInOrder) {
    TempDir dir;
    const Buf capture = pcap_file({{small_frame(1), 1}, {small_frame(2), 2}, {small_frame(3), 3}});
    // The first cut, at 30, falls inside the first record's header, which runs from 24 to 40, and
    // the second, at 70, inside its data. A reader that stopped after one gzip member, or started
    // afresh with the next, would lose the first packet.
    Buf multi = gzip(Buf(capture.begin(), capture.begin() + 30));
    append(multi, gzip(Buf(capture.begin() + 30, capture.begin() + 70)));
    append(multi, gzip(Buf(capture.begin() + 70, capture.end())));
    write_file(dir / "multi.gz", multi);
    auto opened = CaptureFile::open(dir / "multi.gz");
    ASSERT_TRUE(opened) << opened.error().message();
    const Scanned s = scan_all(*opened);
    ASSERT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(s.packets[2].data, small_frame(3));
    // Offsets count unpacked bytes, so the end is the size of the plain capture.
    EXPECT_EQ(s.summary.end_offset, capture.size());
}

TEST(Reader, ClassicFilesInEveryByteOrderAndResolution) {
    TempDir dir;
    for (const bool big : {false, true}) {
        for (const bool nano : {false, true}) {
            const fs::path path = dir / fmt::format("f-{}-{}", big, nano);
            // The microseconds are at their highest, 999,999, so a wrong unit or a carry into the
            // seconds would show. The first packet is also marked as 1514 bytes long, which must
            // come back apart from its captured length.
            write_file(path, pcap_file({{small_frame(1), 1'700'000'000'999'999, 1514}, {small_frame(2), 5}},
                                       0x00010001, big, nano, 96));
            auto opened = CaptureFile::open(path);
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->format_name, "pcap");
            EXPECT_EQ(opened->format.big_endian, big);
            EXPECT_EQ(opened->format.nanosecond, nano);
            // Only the low 16 bits of the link type count.
            EXPECT_EQ(opened->link_type, LinkType::ethernet);
            EXPECT_EQ(opened->snaplen, 96u);
            const Scanned s = scan_all(*opened);
            ASSERT_EQ(s.packets.size(), 2u);
            EXPECT_EQ(s.packets[0].timestamp_us, 1'700'000'000'999'999u);
            EXPECT_EQ(s.packets[0].origlen, 1514u);
            // Offsets point at the record header, and the first one follows the 24-byte file
            // header.
            EXPECT_EQ(s.packets[0].offset, 24u);
            EXPECT_EQ(s.packets[1].number, 2u);
            EXPECT_FALSE(s.summary.truncated || s.summary.corrupt);
        }
    }
}

TEST(Reader, CutAndOversizedRecordsEndTheScan) {
    TempDir dir;
    const Buf good = pcap_file({{small_frame(1), 1}, {small_frame(2), 2}});
    // Where the second record begins: 24 bytes of file header, 16 of record header and the first
    // frame.
    const std::size_t second = 24 + 16 + small_frame(1).size();
    struct Case {
        std::string name;
        std::size_t keep;  // bytes of `good` kept
        std::size_t packets;
        bool truncated;
    };
    // The cuts leave the second record three bytes short, leave 7 of its 16 header bytes, or leave
    // nothing of it. The last is an ordinary end of file and must not be marked as truncated. In
    // each case the end offset is that of the last whole record.
    for (const Case& c : std::vector<Case>{{"mid-data", good.size() - 3, 1, true},
                                           {"mid-header", second + 7, 1, true},
                                           {"at-boundary", second, 1, false}}) {
        write_file(dir / c.name, Buf(good.begin(), good.begin() + static_cast<long>(c.keep)));
        auto opened = CaptureFile::open(dir / c.name);
        ASSERT_TRUE(opened);
        const Scanned s = scan_all(*opened);
        EXPECT_EQ(s.packets.size(), c.packets) << c.name;
        EXPECT_EQ(s.summary.truncated, c.truncated) << c.name;
        EXPECT_FALSE(s.summary.corrupt) << c.name;
        EXPECT_EQ(s.summary.end_offset, second) << c.name;
    }
    // 16 MiB of data is a packet; one byte more is corrupt, not a huge allocation.
    for (const std::uint32_t incl : {max_packet_bytes, max_packet_bytes + 1}) {
        Buf file = pcap_file({});
        put32(file, 0, false);
        put32(file, 0, false);
        put32(file, incl, false);
        put32(file, incl, false);
        // The data is really there in both rounds, so the larger record is refused for its stated
        // length and not because the file ends early.
        file.resize(file.size() + incl);
        write_file(dir / "big", file);
        auto opened = CaptureFile::open(dir / "big");
        ASSERT_TRUE(opened);
        const Scanned s = scan_all(*opened);
        EXPECT_EQ(s.packets.size(), incl == max_packet_bytes ? 1u : 0u);
        EXPECT_EQ(s.summary.corrupt, incl != max_packet_bytes);
    }
}

TEST(Reader, PcapngInterfacesResolutionsAndBlocks) {
    TempDir dir;
    Buf file = ng_shb();
    append(file, ng_idb(1, 262144, 6));    // microseconds
    append(file, ng_idb(113, 128, 9));     // nanoseconds, Linux cooked
    // The high bit means a power of two and the rest is the exponent: 0x94 is 0x80 + 20.
    append(file, ng_idb(1, 0, 0x94));      // 2^20 per second
    // 10^20 ticks per second does not fit in 64 bits.
    append(file, ng_idb(1, 0, 20));        // too fine: falls back to microseconds
    append(file, ng_block(4, Buf(8, 0)));  // name resolution: skipped
    // Taken before the first packet is added; the checks on re-reading measure from here as well.
    const std::size_t first_offset = file.size();
    append(file, ng_epb(0, 1'700'000'000'123'456ULL, small_frame(1)));
    append(file, ng_epb(1, 1'700'000'000'123'456'789ULL, Buf(20, 0), 1500));
    // Three and a half seconds in ticks of 2^-20, expected as 3,500,000 microseconds.
    append(file, ng_epb(2, (std::uint64_t{3} << 20) + (1 << 19), small_frame(3)));
    append(file, ng_epb(3, 42, small_frame(4)));
    append(file, ng_epb(7, 77, small_frame(5)));  // no such interface
    append(file, ng_spb(small_frame(6)));
    write_file(dir / "two.pcapng", file);
    auto opened = CaptureFile::open(dir / "two.pcapng");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->format_name, "pcapng");
    EXPECT_EQ(opened->snaplen, 262144u);
    const Scanned s = scan_all(*opened);
    ASSERT_EQ(s.packets.size(), 6u);
    EXPECT_EQ(s.packets[0].timestamp_us, 1'700'000'000'123'456u);
    EXPECT_EQ(s.packets[0].offset, first_offset);
    // The same moment as packet 0, written in nanoseconds; the last three digits, 789, are dropped
    // and not rounded.
    EXPECT_EQ(s.packets[1].timestamp_us, 1'700'000'000'123'456u);
    EXPECT_EQ(s.packets[1].link, LinkType::linux_sll);
    EXPECT_EQ(s.packets[1].origlen, 1500u);
    EXPECT_EQ(s.packets[2].timestamp_us, 3'500'000u);
    EXPECT_EQ(s.packets[3].timestamp_us, 42u);
    // An unknown interface number does not lose the packet: it is read as Ethernet with
    // microseconds.
    EXPECT_EQ(s.packets[4].timestamp_us, 77u);
    EXPECT_EQ(s.packets[4].link, LinkType::ethernet);
    // A simple packet block has no time field, so the time is zero.
    EXPECT_EQ(s.packets[5].timestamp_us, 0u);
    EXPECT_EQ(s.packets[5].caplen, small_frame(6).size());
    EXPECT_EQ(s.packets[5].origlen, small_frame(6).size());
    EXPECT_EQ(s.summary.end_offset, file.size());

    // Re-reading: every packet at its offset; a non-packet block is not re-readable.
    auto fetcher =
        opened->fetcher({parse_idb(Buf{1, 0, 0, 0, 0, 0, 4, 0}, false),
                         parse_idb(Buf{113, 0, 0, 0, 128, 0, 0, 0, 9, 0, 1, 0, 9, 0, 0, 0}, false)});
    ASSERT_TRUE(fetcher);
    // One packet of each of the two interfaces handed over, and the simple packet block, which
    // names no interface.
    for (const OwnedPacket& p : {s.packets[0], s.packets[1], s.packets[5]}) {
        auto again = fetcher->fetch(p.number, p.offset);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->data, p.data);
        EXPECT_EQ(again->timestamp_us, p.timestamp_us);
        EXPECT_EQ(again->origlen, p.origlen);
    }
    // The name resolution block is 20 bytes long, 12 of framing and 8 of body, so this offset is
    // exactly its start: a valid block without a packet.
    EXPECT_THAT(fetcher->fetch(9, first_offset - 20),
                FailsWith("packet 9 cannot be re-read individually from this file"));
    EXPECT_THAT(fetcher->fetch(4, file.size() + 100), FailsWith("packet 4 is not in this capture"));
}

TEST(Reader, TimestampResolutionAndTickConversion) {
    struct Case {
        int tsresol;
        std::uint64_t units;
    };
    // Below 0x80 the value is a power of ten. 10^19 is the largest that fits in 64 bits, while
    // 10^20 falls back to microseconds, and so does 0xC0, which asks for 2^64. Zero is allowed and
    // means whole seconds.
    for (const Case& c : std::vector<Case>{{6, 1'000'000},
                                           {9, 1'000'000'000},
                                           {0x94, 1 << 20},
                                           {20, 1'000'000},
                                           {0xC0, 1'000'000},
                                           {0, 1},
                                           {19, 10'000'000'000'000'000'000ULL}}) {
        // Link type, reserved bytes and snap length fill the first 8 bytes; then come option 9,
        // its length 1, the value, and padding to a multiple of four.
        Buf body{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 1, 0, static_cast<std::uint8_t>(c.tsresol), 0, 0, 0};
        EXPECT_EQ(parse_idb(body, false).units_per_second, c.units) << c.tsresol;
    }
    // Two bytes are fewer than the fixed fields need, so the result is the default interface and
    // not an error.
    EXPECT_EQ(parse_idb(Buf{1, 0}, false), Interface{});
    // Seconds become microseconds by a factor of a million, so the largest count stays at the
    // maximum instead of wrapping round to an early time.
    EXPECT_EQ(ticks_to_us(UINT64_MAX, 1), UINT64_MAX);
    // 1.999999999 seconds is cut to 1,999,999 microseconds, not rounded up to two seconds.
    EXPECT_EQ(ticks_to_us(1'999'999'999, 1'000'000'000), 1'999'999u);
    // Zero ticks per second gives zero instead of a division by zero.
    EXPECT_EQ(ticks_to_us(5, 0), 0u);
}

TEST(Reader, MalformedPcapngBlocksAreCorrupt) {
    TempDir dir;
    struct Case {
        std::string name;
        Buf block;
    };
    // The fixed fields of an enhanced packet block take 20 bytes; 16 are given here.
    Buf short_epb = ng_block(6, Buf(16, 0));
    Buf long_epb = ng_epb(0, 1, small_frame(1));
    // Bytes 20 to 23 are the captured length, after type, block length, interface and the two
    // halves of the time. The low byte becomes 255, more than the frame holds.
    long_epb[20] = 0xFF;  // captured length past the block
    Buf odd;
    put32(odd, 6, false);
    // Block lengths are multiples of four, so 13 cannot be right even though the file has enough
    // bytes for it.
    put32(odd, 13, false);
    odd.resize(16);
    for (const Case& c : std::vector<Case>{{"short-epb", short_epb},
                                           {"long-epb", long_epb},
                                           {"odd-length", odd},
                                           {"short-spb", ng_block(3, {})},
                                           {"short-pb", ng_block(2, Buf(8, 0))}}) {
        Buf file = ng_shb();
        append(file, ng_epb(0, 1, small_frame(1)));
        // A good packet comes first, so the scan must keep it and report the end just before the
        // bad block.
        const std::size_t end = file.size();
        append(file, c.block);
        write_file(dir / c.name, file);
        auto opened = CaptureFile::open(dir / c.name);
        ASSERT_TRUE(opened) << c.name;
        const Scanned s = scan_all(*opened);
        EXPECT_EQ(s.packets.size(), 1u) << c.name;
        EXPECT_TRUE(s.summary.corrupt) << c.name;
        EXPECT_EQ(s.summary.end_offset, end) << c.name;
    }
}

TEST(Reader, InterfaceDescribedAfterTheFirstPacketIsNotSeenAtOpen) {
    TempDir dir;
    // Big-endian throughout, which the open has to learn from the section header before it can
    // read a block length.
    Buf file = ng_shb(true);
    append(file, ng_epb(0, 5, small_frame(1), 0, true));
    append(file, ng_idb(101, 99, -1, true));
    write_file(dir / "late", file);
    auto opened = CaptureFile::open(dir / "late");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->format.big_endian);
    // The late block says link type 101 and snap length 99. The open looks for an interface only
    // up to the first packet, so the defaults, Ethernet and 0, are reported instead.
    EXPECT_EQ(opened->link_type, LinkType::ethernet);
    EXPECT_EQ(opened->snaplen, 0u);
    EXPECT_EQ(link_type_name(static_cast<LinkType>(276)), "LINUX_SLL2");
    // A number without a name of its own still gives a printable text.
    EXPECT_EQ(link_type_name(static_cast<LinkType>(9)), "UNKNOWN");
}

}  // namespace
}  // namespace corvane::pcap
