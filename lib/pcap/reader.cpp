/*
 * Opens capture files, classic pcap or pcapng, plain or gzip, and reads their packets in file
 * order or singly by offset. Opening tells the format from the leading bytes. A gzip input is
 * first inflated into a locked temporary copy while StreamCheck follows the bytes to stop early,
 * and later reads go to that copy through the file's path. Scanner walks forward through a read
 * buffer, reusing one packet buffer and gathering pcapng sections and interfaces as it meets them.
 * Fetcher needs those two lists to decode a packet again from its offset alone.
 */
#include "pcap/reader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/utf8.hpp"
#include "pcap/sanitize.hpp"

namespace corvane::pcap {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t block_shb = 0x0A0D0D0A;
constexpr std::uint32_t block_idb = 1;
constexpr std::uint32_t block_pb = 2;
constexpr std::uint32_t block_spb = 3;
constexpr std::uint32_t block_epb = 6;

// Builds the value byte by byte, so neither the alignment of p nor the host's byte order matters.
// The caller must have checked that two bytes are there; rd32 needs four in the same way.
std::uint16_t rd16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
               : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

std::uint32_t rd32(const std::uint8_t* p, bool big) {
    if (big)
        return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
               (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return (static_cast<std::uint32_t>(p[3]) << 24) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
}

// Seconds and the sub-second part of a classic record header, in µs.
std::uint64_t classic_time(const std::uint8_t* header, CaptureFormat format) {
    // Nanoseconds are cut down to whole microseconds, not rounded: 2 s and 5,000,999 ns give
    // 2,005,000. The seconds are widened to 64 bits before the multiplication, which would
    // overflow 32 bits after little more than an hour.
    const std::uint32_t frac = rd32(header + 4, format.big_endian);
    return std::uint64_t{rd32(header, format.big_endian)} * 1'000'000 +
           (format.nanosecond ? frac / 1000 : frac);
}

PcapError io_error(const core::FileError& e) {
    return PcapError::io(e.message());
}

PcapError io_error(std::error_code ec) {
    return PcapError::io(ec.message());
}

std::expected<core::UniqueFd, PcapError> open_capture(const fs::path& path) {
    auto fd = core::open_regular(path);
    if (!fd) return std::unexpected(io_error(fd.error()));
    return std::move(*fd);
}

// Reads at an absolute offset and leaves the descriptor's own position alone, which lets a const
// Fetcher jump about freely. As with read_full, a count below the buffer size means the end of the
// file came first, and an error after some bytes discards the count.
std::expected<std::size_t, std::error_code> pread_full(int fd, std::span<std::uint8_t> buffer,
                                                       std::uint64_t at) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(at + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// 12 bytes is the smallest block: type, length and the closing copy of the length. The callers
// subtract 8 or 12 from an unsigned total, so this test must come first or a small value would
// wrap to a huge one. The upper bound limits what a single header can make them read or skip.
bool total_length_ok(std::uint32_t total) {
    return total >= 12 && total % 4 == 0 && total <= max_block_bytes;
}

// Keeps the low 16 bits alone, since the upper half of the classic header's field carries other
// information. A number without an enumerator survives the cast, and link_type_name then answers
// UNKNOWN.
LinkType link_from(std::uint32_t field) {
    return static_cast<LinkType>(field & 0xFFFF);
}

// Follows the decompressed bytes of a gzip input record by record, as the
// scanner will read them, so that the copy stops at the first ceiling crossed
// rather than after gigabytes: not a capture at all, more records than one
// capture is read with, or a record header the scanner stops at (nothing
// after it is ever read).
class StreamCheck {
public:
    enum class Verdict { go_on, not_capture, too_many };

    // Input may be cut at any byte, so progress lives in members: bytes still to skip, bytes of a
    // header already gathered, and the current stage. Once m_bad_at is set, further input is
    // ignored.
    Verdict feed(const std::uint8_t* p, std::size_t n) {
        while (n > 0 && !m_bad_at) {
            if (m_skip > 0) {
                // The minimum is taken in 64 bits and cannot exceed n, so the cast back to size_t
                // loses nothing.
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, n));
                m_skip -= k;
                m_pos += k;
                p += k;
                n -= k;
                continue;
            }
            // A whole header in the input is read where it is; one split
            // across inputs is gathered first.
            const std::uint8_t* head = p;
            // Only possible when no part of this header is waiting in m_head; otherwise the bytes
            // gathered earlier would be lost.
            if (m_have == 0 && n >= m_want) {
                p += m_want;
                n -= m_want;
                m_pos += m_want;
            } else {
                const std::size_t k = std::min(m_want - m_have, n);
                std::memcpy(m_head.data() + m_have, p, k);
                m_have += k;
                m_pos += k;
                p += k;
                n -= k;
                // The input ran out inside a header. m_have keeps the part gathered, and the next
                // feed completes it.
                if (m_have < m_want) break;
                head = m_head.data();
                m_have = 0;
            }
            // m_pos already stands past the header here, which is why header_done subtracts the
            // header's size to find where a record began.
            if (auto v = header_done(head); v != Verdict::go_on) return v;
        }
        return Verdict::go_on;
    }
    // Where the copy may end: a little past the first header the scanner refuses.
    std::optional<std::uint64_t> enough() const {
        if (!m_bad_at) return std::nullopt;
        // The margin takes in the refused header as a whole, so the scanner reads it and reports a
        // bad header, not a truncated file. If the first classic record at offset 24 is refused,
        // the copy may end at 88, and its 16-byte header ends at 40.
        return *m_bad_at + 64;
    }

private:
    // A classic stream goes from magic to classic_record and stays there. A pcapng stream goes
    // through shb_rest once, then stays at block_header, with a detour to shb_bom for each later
    // section header, whose length was already read with its type.
    enum class Stage { magic, classic_record, block_header, shb_rest, shb_bom };

    Verdict header_done(const std::uint8_t* head) {
        switch (m_stage) {
            case Stage::magic: {
                auto is = [head](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
                    return head[0] == a && head[1] == b && head[2] == c && head[3] == d;
                };
                if (is(0x0A, 0x0D, 0x0D, 0x0A)) {
                    next(Stage::shb_rest, 8);  // the length and the byte-order magic
                    return Verdict::go_on;
                }
                // Both byte orders come in a microsecond and a nanosecond form. The difference is
                // not kept, since it changes how times are read but not where records lie.
                if (is(0xD4, 0xC3, 0xB2, 0xA1) || is(0x4D, 0x3C, 0xB2, 0xA1)) {
                    m_big = false;
                } else if (is(0xA1, 0xB2, 0xC3, 0xD4) || is(0xA1, 0xB2, 0x3C, 0x4D)) {
                    m_big = true;
                } else {
                    return Verdict::not_capture;
                }
                next(Stage::classic_record, 16);
                m_skip = 20;  // the rest of the file header
                return Verdict::go_on;
            }
            case Stage::classic_record: {
                // The captured length, third of the four 32-bit fields, is what gives the distance
                // to the next header.
                const std::uint32_t incl = rd32(head + 8, m_big);
                if (incl > max_packet_bytes) {
                    // m_pos has passed the 16-byte header, so this is the record's first byte.
                    // Returning go_on leaves the stop to enough(), which lets the caller still
                    // write what comes before it.
                    m_bad_at = m_pos - 16;
                    return Verdict::go_on;
                }
                if (++m_packets > max_gzip_records) return Verdict::too_many;
                m_skip = incl;
                return Verdict::go_on;
            }
            case Stage::block_header: {
                if (rd32(head, m_big) == block_shb) {
                    // The length is kept as raw bytes because the new section may use the other
                    // byte order, which is not known until the magic after it has been read.
                    std::memcpy(m_total_raw.data(), head + 4, 4);
                    next(Stage::shb_bom, 4);
                    return Verdict::go_on;
                }
                const std::uint32_t total = rd32(head + 4, m_big);
                if (!total_length_ok(total)) {
                    m_bad_at = m_pos - 8;
                    return Verdict::go_on;
                }
                // Counts blocks of every type, not just packets, so a stream of tiny blocks
                // without packets meets the ceiling too.
                if (++m_packets > max_gzip_records) return Verdict::too_many;
                // The type and length have been consumed; the body and the closing length remain.
                // A block of 96 bytes leaves 88 to skip.
                m_skip = total - 8;
                return Verdict::go_on;
            }
            case Stage::shb_rest:
                std::memcpy(m_total_raw.data(), head, 4);
                return section_header(head + 4);
            case Stage::shb_bom:
                return section_header(head);
        }
        return Verdict::go_on;
    }

    // The byte-order magic of a section header, its length already read.
    Verdict section_header(const std::uint8_t* bom) {
        // A section in an unknown byte order keeps the last one, as the scanner does.
        if (bom[0] == 0x4D && bom[1] == 0x3C && bom[2] == 0x2B && bom[3] == 0x1A)
            m_big = false;
        else if (bom[0] == 0x1A && bom[1] == 0x2B && bom[2] == 0x3C && bom[3] == 0x4D)
            m_big = true;
        next(Stage::block_header, 8);
        // Decoded only now, after m_big has been settled by this section's own magic.
        const std::uint32_t total = rd32(m_total_raw.data(), m_big);
        // A section header needs 16 bytes: the common 12 and the magic. The smaller minimum would
        // let the subtraction of 12 below reach back into bytes already read. The block began 12
        // bytes ago in both stages that lead here.
        if (!total_length_ok(total) || total < 16) {
            m_bad_at = m_pos - 12;
            return Verdict::go_on;
        }
        if (++m_packets > max_gzip_records) return Verdict::too_many;
        m_skip = total - 12;
        return Verdict::go_on;
    }

    void next(Stage stage, std::size_t want) {
        m_stage = stage;
        m_want = want;
    }

    Stage m_stage = Stage::magic;
    // Sized for the largest header asked for, the 16 bytes of a classic record; a larger m_want
    // would write past it.
    std::array<std::uint8_t, 16> m_head{};
    std::array<std::uint8_t, 4> m_total_raw{};
    std::size_t m_have = 0;
    std::size_t m_want = 4;
    std::uint64_t m_skip = 0;
    // Offset in the decompressed stream, counted across calls and gzip members, so m_bad_at can be
    // compared with the bytes copied so far.
    std::uint64_t m_pos = 0;
    bool m_big = false;
    std::uint64_t m_packets = 0;
    std::optional<std::uint64_t> m_bad_at;
};

// Copies the gzip members of `source` one after another into `out`, at most
// `limit` bytes; answers how many bytes the input decodes to, counting only up
// to limit + 1, or why the copy was given up.
struct Inflated {
    std::uint64_t copied = 0;
    // With a verdict other than go_on the chunk being checked was not written, and copied covers
    // only the chunks before it.
    StreamCheck::Verdict verdict = StreamCheck::Verdict::go_on;
};

std::expected<Inflated, std::string> inflate_members(int source, int out, std::uint64_t limit) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
    // trailer's checksum.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("zlib initialisation failed"));
    // Declared after the initialisation has succeeded, so every later return, and an exception
    // from the vectors, frees the zlib state exactly once.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};

    std::vector<std::uint8_t> in(256 * 1024);
    std::vector<std::uint8_t> buf(256 * 1024);
    Inflated result;
    // One checker serves all members: a record may begin in one member and end in the next, so it
    // is not reset between them.
    StreamCheck check;
    bool in_member = false;  // a member has started and not yet ended
    bool input_done = false;
    for (;;) {
        if (z.avail_in == 0 && !input_done) {
            auto n = read_full(source, in);
            if (!n) return std::unexpected(n.error().message());
            if (*n == 0) input_done = true;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(*n);
        }
        if (z.avail_in == 0 && input_done) {
            // Input that ends between members is a normal end; inside one it is a cut file.
            if (in_member) return std::unexpected(std::string("unexpected end of file"));
            return result;
        }
        in_member = true;
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that this call could make no progress, which more input may cure.
        // The case where it cannot is caught at the end of the loop.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return std::unexpected(std::string(z.msg ? z.msg : "corrupt gzip data"));
        std::size_t produced = buf.size() - z.avail_out;
        if (produced > 0) {
            // Checked before writing, so a stream that turns out not to be a capture, or to hold
            // too many records, adds nothing from this chunk to the disk.
            result.verdict = check.feed(buf.data(), produced);
            if (result.verdict != StreamCheck::Verdict::go_on) return result;
            bool last = false;
            if (auto enough = check.enough()) {
                // Cuts the chunk at the point where copying may end. With enough at 88, nothing
                // copied and 262,144 bytes produced, room is 88, so 88 bytes are kept and last is
                // set. This precedes the limit test, so bytes after a refused header do not count
                // as too large.
                const std::uint64_t room = *enough - std::min(*enough, result.copied);
                last = room <= produced;
                produced = static_cast<std::size_t>(std::min<std::uint64_t>(produced, room));
            }
            // With a limit of 100, 90 bytes copied and 30 produced, room is 10. Ten bytes are
            // written, and as 10 is less than 30 the result becomes 101, which the caller sees as
            // over its limit. Hitting the limit exactly is allowed.
            const std::uint64_t room = limit - std::min(limit, result.copied);
            const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(produced, room));
            std::size_t written = 0;
            while (written < keep) {
                // write may take fewer bytes than asked, so the loop goes on from where it
                // stopped.
                const ssize_t w = ::write(out, buf.data() + written, keep - written);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(core::errno_text(errno));
                }
                written += static_cast<std::size_t>(w);
            }
            result.copied += keep;
            if (keep < produced) {
                result.copied = limit + 1;
                return result;
            }
            if (last) return result;
        }
        if (rc == Z_STREAM_END) {
            // Concatenated members decode one after another.
            in_member = false;
            // Resets the decoder but leaves next_in and avail_in alone, so input left over after
            // this member is read as the start of the next.
            inflateReset(&z);
        } else if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in != 0) {
            // Nothing came out although there was both input and a whole empty buffer, so another
            // round would loop forever.
            return std::unexpected(std::string("corrupt gzip data"));
        }
    }
}

std::string display_name(const fs::path& path) {
    const auto last = path.filename();
    // A path that ends in a slash has no last component, and the fixed word stands in so that the
    // name is not blank.
    if (last.empty()) return "capture";
    return field(core::utf8_lossy(last.native()));
}

}  // namespace

std::string_view link_type_name(LinkType link) {
    switch (link) {
        case LinkType::null:
            return "NULL";
        case LinkType::ethernet:
            return "EN10MB";
        case LinkType::raw:
            return "RAW";
        case LinkType::ieee80211:
            return "IEEE802_11";
        case LinkType::loop:
            return "LOOP";
        case LinkType::linux_sll:
            return "LINUX_SLL";
        case LinkType::ipv4:
            return "IPV4";
        case LinkType::ipv6:
            return "IPV6";
        case LinkType::linux_sll2:
            return "LINUX_SLL2";
    }
    return "UNKNOWN";
}

TempFile::~TempFile() {
    std::error_code ec;
    // The error_code form keeps a failed removal, such as a copy already gone, from throwing out
    // of the destructor.
    fs::remove(m_path, ec);
}

// Deletes copies left behind by processes that ended without running TempFile's destructor. A file
// must pass the tests of name, type, owner, age and lock in turn; a failed test or a failed call
// skips that file and the walk goes on. Answers the number removed.
std::size_t remove_stale_temp_copies(const fs::path& folder, std::chrono::seconds min_age) {
    std::error_code ec;
    fs::path dir = folder;
    if (dir.empty()) dir = fs::temp_directory_path(ec);
    if (ec || dir.empty()) dir = "/tmp";
    std::size_t removed = 0;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        // "corvane-pcap-" + six characters + ".pcap", as the open names them.
        if (name.size() != 24 || !name.starts_with("corvane-pcap-") || !name.ends_with(".pcap")) continue;
        // O_NOFOLLOW refuses a symbolic link with a matching name, and O_NONBLOCK keeps the open
        // from hanging on a FIFO. The later tests use this descriptor, so type, owner and lock all
        // concern the same file.
        const int raw = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (raw < 0) continue;
        core::UniqueFd fd(raw);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec)));
        // The age also covers the short time in which open_with_limits has created a copy but not
        // yet locked it. A modification time in the future gives a negative age, so with a minimum
        // of zero or more the file is kept.
        if (now - modified < min_age) continue;
        // Held by a live process: in use.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The lock is still held here, as fd closes at the end of the round.
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// One read may return less than asked before the end of the file, so it repeats until the buffer
// is full. Callers rely on this: a count below the buffer size means the file ended, and 0 that
// nothing was left.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Splits off whole seconds so that only the remainder is scaled and divided. 1,500,000,000 ticks
// at 1,000,000,000 a second give 1,000,000 for the whole second and 500,000 for the rest,
// 1,500,000 µs in all. A rate of zero gives 0.
std::uint64_t ticks_to_us(std::uint64_t ticks, std::uint64_t units_per_second) {
    if (units_per_second == 0) return 0;
    if (units_per_second == 1'000'000) return ticks;
    // 64 bits would not do: a slow rate, such as one tick a second, makes the product with
    // 1,000,000 overflow for large tick counts. The result is capped at UINT64_MAX and does not
    // wrap.
    __extension__ typedef unsigned __int128 u128;
    const u128 whole = static_cast<u128>(ticks / units_per_second) * 1'000'000u;
    const u128 part = static_cast<u128>(ticks % units_per_second) * 1'000'000u / units_per_second;
    const u128 sum = whole + part;
    constexpr auto max = static_cast<u128>(UINT64_MAX);
    return static_cast<std::uint64_t>(sum > max ? max : sum);
}

// Does not fail: a body too short for its fixed 8 bytes gives a default Interface, and a damaged
// option ends the search with what was found before it. It must still yield an entry, because
// packets name interfaces by their place in the list.
Interface parse_idb(std::span<const std::uint8_t> body, bool big) {
    Interface iface;
    if (body.size() < 8) return iface;
    iface.link = link_from(rd16(body.data(), big));
    iface.snaplen = rd32(body.data() + 4, big);
    std::size_t at = 8;
    while (at + 4 <= body.size()) {
        const std::uint16_t code = rd16(body.data() + at, big);
        const std::uint16_t len = rd16(body.data() + at + 2, big);
        if (code == 0) break;
        // Option values are padded to four bytes: a length of 5 advances by 8. The bounds test
        // uses the unpadded length, so a last option without its padding is still read.
        const std::size_t padded = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
        if (at + 4 + len > body.size()) break;
        // The timestamp resolution. With the top bit set the rest is a power of two, so 0x8A means
        // 1,024 ticks a second; otherwise it is a power of ten, so 9 means 1,000,000,000.
        if (code == 9 && len == 1) {
            const std::uint8_t v = body[at + 4];
            if (v & 0x80) {
                const unsigned e = v & 0x7F;
                // A shift by 64 or more is undefined, so exponents over 63 fall back to
                // microseconds. The decimal branch stops at 19 because ten to the 20th no longer
                // fits in 64 bits.
                iface.units_per_second = e > 63 ? 1'000'000 : (std::uint64_t{1} << e);
            } else if (v > 19) {
                iface.units_per_second = 1'000'000;
            } else {
                std::uint64_t r = 1;
                for (unsigned i = 0; i < v; ++i) r *= 10;
                iface.units_per_second = r;
            }
        }
        at += 4 + padded;
    }
    return iface;
}

// ---------------------------------------------------------------- opening

std::expected<CaptureFile, PcapError> CaptureFile::open(const fs::path& path) {
    return open_with_limits(path, default_max_file_bytes, default_max_decompressed_bytes);
}

// Returns a CaptureFile whose path, format, link type and size all describe the bytes that will be
// scanned. The name alone stays that of the file given, also when the path moves to a temporary
// copy.
std::expected<CaptureFile, PcapError> CaptureFile::open_with_limits(const fs::path& path,
                                                                    std::uint64_t max_file_bytes,
                                                                    std::uint64_t max_decompressed_bytes) {
    CaptureFile file;
    file.name = display_name(path);
    file.path = path;
    {
        auto fd = open_capture(path);
        if (!fd) return std::unexpected(fd.error());
        std::array<std::uint8_t, 2> head{};
        auto n = read_full(fd->get(), head);
        if (!n) return std::unexpected(io_error(n.error()));
        if (*n == 0) return std::unexpected(PcapError::empty());
        if (*n == 2 && head[0] == 0x1F && head[1] == 0x8B) {
            const std::string shown = core::utf8_lossy(path.native());
            // Opened afresh because the first descriptor already stands two bytes in, and inflate
            // must see the gzip header from its start.
            auto source = open_capture(path);
            if (!source) return std::unexpected(source.error());
            std::error_code ec;
            fs::path folder = fs::temp_directory_path(ec);
            if (ec) folder = "/tmp";
            std::string name = (folder / "corvane-pcap-XXXXXX.pcap").native();
            // mkstemps creates the copy 0600, only for this user.
            const int raw = ::mkstemps(name.data(), 5);
            if (raw < 0) return std::unexpected(PcapError::decompress(shown, core::errno_text(errno)));
            ::fcntl(raw, F_SETFD, FD_CLOEXEC);
            (void)::flock(raw, LOCK_EX);
            // From here every way out, an exception included, removes the copy.
            file.temp_copy = std::make_shared<TempFile>(fs::path(name), core::UniqueFd(raw));
            auto copied = inflate_members(source->get(), file.temp_copy->fd(), max_decompressed_bytes);
            // An early return drops file, and with it the sole owner of temp_copy, so a partial
            // copy is removed.
            if (!copied) return std::unexpected(PcapError::decompress(shown, copied.error()));
            if (copied->verdict == StreamCheck::Verdict::not_capture)
                return std::unexpected(PcapError::not_capture());
            if (copied->verdict == StreamCheck::Verdict::too_many)
                return std::unexpected(PcapError::decompress(
                    shown, fmt::format("it holds more than {} records, the most one capture is read with",
                                       max_gzip_records)));
            if (copied->copied > max_decompressed_bytes)
                return std::unexpected(PcapError::too_large(copied->copied, max_decompressed_bytes));
            file.path = file.temp_copy->path();
            file.gzipped = true;
        }
    }

    auto fd = open_capture(file.path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    // Taken from the file that will be read, so a gzip input is measured here by its decompressed
    // copy, which must meet this ceiling as well as the one for decompressed bytes.
    file.size_bytes = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (file.size_bytes > max_file_bytes)
        return std::unexpected(PcapError::too_large(file.size_bytes, max_file_bytes));

    std::array<std::uint8_t, 24> header{};
    auto n = read_full(fd->get(), std::span(header).first(4));
    // A read error at this point is reported as not a capture too, just like a file under four
    // bytes.
    if (!n || *n < 4) return std::unexpected(PcapError::not_capture());
    const auto magic = std::span(header).first(4);
    auto is = [&](std::array<std::uint8_t, 4> m) { return std::equal(m.begin(), m.end(), magic.begin()); };

    if (is({0x0A, 0x0D, 0x0D, 0x0A})) {
        // Reads the length and the byte-order magic behind the type, 12 bytes in all with the four
        // already there. The length is left for the scanner to judge.
        auto more = read_full(fd->get(), std::span(header).subspan(4, 8));
        if (!more || *more < 8) return std::unexpected(PcapError::bad_header("truncated section header"));
        const std::uint8_t* bom = header.data() + 8;
        if (bom[0] == 0x4D && bom[1] == 0x3C && bom[2] == 0x2B && bom[3] == 0x1A)
            file.format = {CaptureFormat::Layout::pcap_ng, false, false};
        else if (bom[0] == 0x1A && bom[1] == 0x2B && bom[2] == 0x3C && bom[3] == 0x4D)
            file.format = {CaptureFormat::Layout::pcap_ng, true, false};
        else
            return std::unexpected(PcapError::bad_header("bad byte-order magic"));
        file.format_name = "pcapng";
        // Optional information: a pcapng file with no interface found before its first packet
        // still opens, with link_type and snaplen left at their defaults.
        if (auto first = first_interface(file.path, file.format)) {
            file.link_type = first->first;
            file.snaplen = first->second;
        }
        return file;
    }

    // The two flags are big_endian and nanosecond. The four magics are compared as bytes in file
    // order, so the match does not depend on the host.
    if (is({0xD4, 0xC3, 0xB2, 0xA1}))
        file.format = {CaptureFormat::Layout::pcap, false, false};
    else if (is({0xA1, 0xB2, 0xC3, 0xD4}))
        file.format = {CaptureFormat::Layout::pcap, true, false};
    else if (is({0x4D, 0x3C, 0xB2, 0xA1}))
        file.format = {CaptureFormat::Layout::pcap, false, true};
    else if (is({0xA1, 0xB2, 0x3C, 0x4D}))
        file.format = {CaptureFormat::Layout::pcap, true, true};
    else
        return std::unexpected(PcapError::not_capture());
    auto rest = read_full(fd->get(), std::span(header).subspan(4));
    if (!rest || *rest < 20) return std::unexpected(PcapError::bad_header("truncated pcap header"));
    file.format_name = "pcap";
    file.snaplen = rd32(header.data() + 16, file.format.big_endian);
    file.link_type = link_from(rd32(header.data() + 20, file.format.big_endian));
    return file;
}

// Opens its own descriptor, so it shares no position with a scan. For pcapng the two lists must
// come from a scan of this same file, since fetch looks blocks up in them by offset and index.
std::expected<Fetcher, PcapError> CaptureFile::fetcher(std::vector<Interface> interfaces,
                                                       std::vector<PcapngSection> sections) const {
    auto fd = open_capture(path);
    if (!fd) return std::unexpected(fd.error());
    return Fetcher(std::move(*fd), std::move(interfaces), format, link_type, std::move(sections));
}

// Walks blocks until the first packet, the end or an error, then answers from what was gathered,
// so damage after the first interface does not hide it. An interface described after the first
// packet is not seen.
std::optional<std::pair<LinkType, std::uint32_t>> first_interface(const fs::path& path,
                                                                  CaptureFormat format) {
    auto scanner = Scanner::create(path, format);
    if (!scanner) return std::nullopt;
    for (;;) {
        auto step = scanner->next_record();
        if (!step || *step != RecordStep::skipped) break;
    }
    if (scanner->interfaces().empty()) return std::nullopt;
    const Interface& first = scanner->interfaces().front();
    return std::pair{first.link, first.snaplen};
}

// ---------------------------------------------------------------- scanning

// A 1 MiB read buffer over the file.
struct Scanner::Reader {
    static constexpr std::size_t size = 1024 * 1024;
    core::UniqueFd fd;
    // Left uninitialised: only what a read fills is touched, so a small file
    // does not pay for zeroing (and faulting in) the whole buffer.
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    // begin to end is the part of the buffer not yet handed out; when they are equal the next read
    // refills it.
    std::size_t begin = 0;
    std::size_t end = 0;

    // Fills out completely unless the file ends first, joining the rest of the buffer with a new
    // fill where a header straddles the two.
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out) {
        std::size_t got = 0;
        while (got < out.size()) {
            if (begin == end) {
                // Large reads bypass the buffer.
                if (out.size() - got >= size) {
                    auto n = read_full(fd.get(), out.subspan(got));
                    if (!n) return std::unexpected(n.error());
                    return got + *n;
                }
                auto n = read_full(fd.get(), std::span(buffer.get(), size));
                if (!n) return std::unexpected(n.error());
                begin = 0;
                end = *n;
                if (end == 0) break;
            }
            const std::size_t take = std::min(end - begin, out.size() - got);
            std::memcpy(out.data() + got, buffer.get() + begin, take);
            begin += take;
            got += take;
        }
        return got;
    }

    // Reads n bytes into `out`, growing it only as data arrive: a header that
    // claims 16 MiB at the end of a short file costs what the file holds.
    std::expected<std::size_t, std::error_code> read_into(std::vector<std::uint8_t>& out, std::size_t n) {
        constexpr std::size_t step = 64 * 1024;
        out.clear();
        while (out.size() < n) {
            const std::size_t at = out.size();
            const std::size_t chunk = std::min(step, n - at);
            // Grows by at most 64 KiB at a time and shrinks back after a short read, so the size
            // of out is the number of bytes truly read.
            out.resize(at + chunk);
            auto got = read(std::span(out).subspan(at, chunk));
            if (!got) return std::unexpected(got.error());
            if (*got < chunk) {
                out.resize(at + *got);
                break;
            }
        }
        return out.size();
    }
};

Scanner::Scanner(std::unique_ptr<Reader> reader, CaptureFormat format)
    : m_reader(std::move(reader)), m_format(format) {
    m_buffer.reserve(64 * 1024);
}

std::expected<Scanner, PcapError> Scanner::create(const fs::path& path, CaptureFormat format) {
    auto fd = open_capture(path);
    if (!fd) return std::unexpected(fd.error());
    auto reader = std::make_unique<Reader>();
    reader->fd = std::move(*fd);
    Scanner scanner(std::move(reader), format);
    // Steps over the classic file header so that the first record comes next. A pcapng file has
    // none: its section header is an ordinary block and goes through next_pcapng, which must see
    // it to record the section.
    if (format.layout == CaptureFormat::Layout::pcap) {
        std::array<std::uint8_t, 24> header{};
        auto n = scanner.m_reader->read(header);
        if (!n || *n < header.size()) return std::unexpected(PcapError::bad_header("truncated pcap header"));
        scanner.m_file_link = link_from(rd32(header.data() + 20, format.big_endian));
        scanner.m_position = 24;
    }
    return scanner;
}

// A view into m_buffer, not a copy. It holds until the next next_record, which clears and refills
// the buffer, so a caller that keeps a packet longer must copy its bytes.
Packet Scanner::packet() const {
    return {std::span<const std::uint8_t>(m_buffer.data(), m_caplen),
            m_counter,
            m_timestamp_us,
            m_offset,
            m_caplen,
            m_origlen,
            m_link};
}

std::expected<RecordStep, PcapError> Scanner::next_record() {
    return m_format.layout == CaptureFormat::Layout::pcap ? next_classic() : next_pcapng();
}

std::expected<RecordStep, PcapError> Scanner::next_classic() {
    const bool big = m_format.big_endian;
    std::array<std::uint8_t, 16> h{};
    auto n = m_reader->read(h);
    if (!n) return std::unexpected(io_error(n.error()));
    // No bytes at a record boundary is the normal end; 1 to 15 bytes is a cut header, reported
    // with the offset where the record begins.
    if (*n == 0) return RecordStep::end;
    if (*n < h.size()) return std::unexpected(PcapError::truncated(m_position));
    const std::uint32_t incl = rd32(h.data() + 8, big);
    const std::uint32_t orig = rd32(h.data() + 12, big);
    if (incl > max_packet_bytes) return std::unexpected(PcapError::bad_header("packet length over ceiling"));
    auto got = m_reader->read_into(m_buffer, incl);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got < incl) return std::unexpected(PcapError::truncated(m_position));
    // Position, counter and packet fields change only once the whole record has been read, so a
    // truncated record leaves them on the last good one. A record at 24 with 60 bytes moves the
    // position to 100.
    m_offset = m_position;
    m_position += 16 + std::uint64_t{incl};
    ++m_counter;
    m_caplen = incl;
    // The original length is never shown below the captured one, even if the header says so.
    m_origlen = std::max(orig, incl);
    m_timestamp_us = classic_time(h.data(), m_format);
    m_link = m_file_link;
    return RecordStep::packet;
}

std::expected<RecordStep, PcapError> Scanner::next_pcapng() {
    std::array<std::uint8_t, 8> h{};
    auto n = m_reader->read(h);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n == 0) return RecordStep::end;
    if (*n < h.size()) return std::unexpected(PcapError::truncated(m_position));
    // The section header's type reads the same in both byte orders; its
    // byte-order magic says how the section's blocks, its own length
    // included, are written.
    const std::uint32_t type = rd32(h.data(), m_format.big_endian);
    std::size_t consumed = 0;
    if (type == block_shb) {
        std::array<std::uint8_t, 4> bom{};
        auto b = m_reader->read(bom);
        if (!b) return std::unexpected(io_error(b.error()));
        if (*b < bom.size()) return std::unexpected(PcapError::truncated(m_position));
        if (bom[0] == 0x4D && bom[1] == 0x3C && bom[2] == 0x2B && bom[3] == 0x1A)
            m_format.big_endian = false;
        else if (bom[0] == 0x1A && bom[1] == 0x2B && bom[2] == 0x3C && bom[3] == 0x4D)
            m_format.big_endian = true;
        // The magic counts as part of the block, so these four bytes are taken off the body that
        // remains to be read. For other blocks consumed stays 0.
        consumed = bom.size();
    }
    const bool big = m_format.big_endian;
    const std::uint32_t total = rd32(h.data() + 4, big);
    // For a section header the minimum is 16, which keeps the unsigned subtraction for body from
    // wrapping.
    if (!total_length_ok(total) || total < 12 + consumed)
        return std::unexpected(PcapError::bad_header("bad pcapng block length"));
    const std::size_t body = total - 12 - consumed;
    auto got = m_reader->read_into(m_buffer, body);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got < body) return std::unexpected(PcapError::truncated(m_position));
    // The closing length must be present too, so a block cut inside it counts as truncated.
    std::array<std::uint8_t, 4> trailer{};
    auto t = m_reader->read(trailer);
    if (!t) return std::unexpected(io_error(t.error()));
    if (*t < trailer.size()) return std::unexpected(PcapError::truncated(m_position));
    const std::uint64_t start = m_position;
    m_position += total;
    m_offset = start;
    switch (type) {
        case block_shb:
            // Interface numbers start again in each section.
            m_sections.push_back(PcapngSection{start, m_interfaces.size(), big});
            return RecordStep::skipped;
        case block_idb:
            m_interfaces.push_back(parse_idb(m_buffer, big));
            return RecordStep::skipped;
        case block_pb:
            return stage_epb(body, true);
        case block_epb:
            return stage_epb(body, false);
        case block_spb:
            return stage_spb(body);
        default:
            return RecordStep::skipped;
    }
}

namespace {

struct EpbFields {
    std::uint32_t iface;
    std::uint64_t ticks;
    std::uint32_t caplen;
    std::uint32_t origlen;
};

EpbFields epb_fields(const std::uint8_t* b, bool big, bool legacy) {
    EpbFields f{};
    // The legacy block has a 16-bit interface number where the enhanced one has 32 bits. The
    // fields from byte 4 on lie at the same places, so one decoder serves both. The caller must
    // have checked for 20 bytes.
    f.iface = legacy ? rd16(b, big) : rd32(b, big);
    // The high word comes first in either byte order; big affects only the bytes within each word.
    f.ticks = (std::uint64_t{rd32(b + 4, big)} << 32) | rd32(b + 8, big);
    f.caplen = rd32(b + 12, big);
    f.origlen = rd32(b + 16, big);
    return f;
}

// Timestamp and link of an enhanced or legacy packet by its interface.
std::pair<std::uint64_t, LinkType> epb_time_link(const EpbFields& f, std::span<const Interface> ifaces) {
    if (f.iface < ifaces.size())
        return {ticks_to_us(f.ticks, ifaces[f.iface].units_per_second), ifaces[f.iface].link};
    // A packet that names an undescribed interface is kept: its ticks are taken as microseconds
    // and its link as Ethernet.
    return {f.ticks, LinkType::ethernet};
}

LinkType first_link(std::span<const Interface> ifaces) {
    return ifaces.empty() ? LinkType::ethernet : ifaces.front().link;
}

}  // namespace

std::span<const Interface> Scanner::section_interfaces() const {
    const std::size_t first = m_sections.empty() ? 0 : m_sections.back().first_interface;
    // Everything from the current section's start to the end of the list, as later sections do not
    // exist yet during a scan. Before a section is recorded the whole list is used.
    return std::span<const Interface>(m_interfaces).subspan(std::min(first, m_interfaces.size()));
}

std::expected<RecordStep, PcapError> Scanner::stage_epb(std::size_t body, bool legacy) {
    if (body < 20)
        return std::unexpected(
            PcapError::bad_header(legacy ? "short legacy packet block" : "short enhanced packet block"));
    const EpbFields f = epb_fields(m_buffer.data(), m_format.big_endian, legacy);
    // The sum is made in size_t so that a huge caplen cannot wrap round and pass. A block with an
    // 84-byte body can hold at most 64 packet bytes after its 20 bytes of fields.
    if (f.caplen > max_packet_bytes || 20 + std::size_t{f.caplen} > body)
        return std::unexpected(PcapError::bad_header("packet longer than its block"));
    // Comes before the memmove, and f was decoded before it too, because the move overwrites the
    // fields at the start of the buffer. Source and target may overlap, which rules out memcpy.
    std::tie(m_timestamp_us, m_link) = epb_time_link(f, section_interfaces());
    std::memmove(m_buffer.data(), m_buffer.data() + 20, f.caplen);
    m_buffer.resize(f.caplen);
    ++m_counter;
    m_caplen = f.caplen;
    m_origlen = std::max(f.origlen, f.caplen);
    return RecordStep::packet;
}

std::expected<RecordStep, PcapError> Scanner::stage_spb(std::size_t body) {
    if (body < 4) return std::unexpected(PcapError::bad_header("short simple packet block"));
    const std::uint32_t orig = rd32(m_buffer.data(), m_format.big_endian);
    // The block stores no captured length, so it follows from the space and the original length.
    // An original length of 61 in a 68-byte body gives min(64, 61), which is 61, dropping three
    // bytes of padding. A packet of 100 in the same body gives 64.
    const auto caplen = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({body - 4, std::uint64_t{orig}, std::uint64_t{max_packet_bytes}}));
    std::memmove(m_buffer.data(), m_buffer.data() + 4, caplen);
    m_buffer.resize(caplen);
    ++m_counter;
    m_caplen = caplen;
    m_origlen = orig;
    // A simple packet block has no timestamp and names no interface, so the time is zero and the
    // section's first interface gives the link.
    m_timestamp_us = 0;
    m_link = first_link(section_interfaces());
    return RecordStep::packet;
}

// ---------------------------------------------------------------- re-reading

std::expected<OwnedPacket, PcapError> Fetcher::fetch(std::uint64_t number, std::uint64_t offset) const {
    bool big = m_format.big_endian;
    // The section the block is in gives its byte order and its interfaces.
    std::span<const Interface> interfaces(m_interfaces);
    // Finds the first section that begins after the offset; the one before it holds the block.
    // With sections at 0 and 1000, offset 500 belongs to the first and 1000 to the second.
    auto after = std::upper_bound(m_sections.begin(), m_sections.end(), offset,
                                  [](std::uint64_t at, const PcapngSection& s) { return at < s.offset; });
    if (after != m_sections.begin()) {
        const PcapngSection& section = *std::prev(after);
        big = section.big_endian;
        // The next section's first index ends this one's interfaces. With starts at 0 and 2 and
        // three interfaces in all, the first section has 0 and 1 and the second has 2. The clamps
        // keep the subspan within the list.
        const std::size_t end = after == m_sections.end() ? m_interfaces.size() : after->first_interface;
        const std::size_t first = std::min(section.first_interface, m_interfaces.size());
        interfaces = interfaces.subspan(first, std::min(end, m_interfaces.size()) - first);
    }
    OwnedPacket packet;
    packet.number = number;
    packet.offset = offset;
    const auto missing = std::unexpected(PcapError::no_such_packet(number));

    if (m_format.layout == CaptureFormat::Layout::pcap) {
        std::array<std::uint8_t, 16> h{};
        auto n = pread_full(m_fd.get(), h, offset);
        if (!n) return std::unexpected(io_error(n.error()));
        if (*n < h.size()) return missing;
        const std::uint32_t incl = rd32(h.data() + 8, big);
        if (incl > max_packet_bytes) return missing;
        packet.data.resize(incl);
        auto got = pread_full(m_fd.get(), packet.data, offset + 16);
        if (!got) return std::unexpected(io_error(got.error()));
        if (*got < incl) return missing;
        packet.timestamp_us = classic_time(h.data(), m_format);
        packet.link = m_link;
        packet.caplen = incl;
        packet.origlen = std::max(rd32(h.data() + 12, big), incl);
        return packet;
    }

    std::array<std::uint8_t, 8> h{};
    auto n = pread_full(m_fd.get(), h, offset);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n < h.size()) return missing;
    const std::uint32_t type = rd32(h.data(), big);
    const std::uint32_t total = rd32(h.data() + 4, big);
    if (!total_length_ok(total)) return missing;
    const bool enhanced = type == block_epb || type == block_pb;
    // Tested before the size minimum, so an offset at another kind of block gets its own error.
    if (!enhanced && type != block_spb) return std::unexpected(PcapError::not_refetchable(number));
    // 32 is the 12 bytes around a block and the 20 of packet fields, 16 the same 12 and the
    // original length. Both make the fixed reads from body below stay inside it.
    if (total < (enhanced ? 32u : 16u)) return missing;
    // The body without type, length and closing length; it starts 8 bytes into the block.
    std::vector<std::uint8_t> body(total - 12);
    auto got = pread_full(m_fd.get(), body, offset + 8);
    if (!got) return std::unexpected(io_error(got.error()));
    if (*got < body.size()) return missing;

    if (enhanced) {
        const EpbFields f = epb_fields(body.data(), big, type == block_pb);
        if (f.caplen > max_packet_bytes || 20 + std::size_t{f.caplen} > body.size()) return missing;
        // Uses the interfaces of the block's own section, cut out above, so the number in the
        // block means the same as it did during the scan.
        std::tie(packet.timestamp_us, packet.link) = epb_time_link(f, interfaces);
        packet.data.assign(body.begin() + 20, body.begin() + 20 + f.caplen);
        packet.caplen = f.caplen;
        packet.origlen = std::max(f.origlen, f.caplen);
        return packet;
    }
    const std::uint32_t orig = rd32(body.data(), big);
    const std::uint32_t caplen = std::min(total - 16, orig);
    if (caplen > max_packet_bytes) return missing;
    packet.data.assign(body.begin() + 4, body.begin() + 4 + caplen);
    packet.caplen = caplen;
    packet.origlen = std::max(orig, caplen);
    packet.timestamp_us = 0;
    packet.link = first_link(interfaces);
    return packet;
}

}  // namespace corvane::pcap
