#pragma once

// Capture files: classic pcap (either byte order, µs or ns), pcapng, and
// either of them gzip-compressed. CaptureFile opens and describes one,
// Scanner walks it once record by record, Fetcher re-reads one packet at the
// offset the index recorded. Everything here blocks: run it on the blocking
// pool. Files are untrusted: every length is checked before it is used and
// every buffer is bounded (16 MiB per packet, 32 MiB per pcapng block).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file.hpp"
#include "pcap/error.hpp"

namespace corvane::pcap {

// Only the low 16 bits of a file's link-type field are kept; any value that is
// not named here counts as `Other` and is shown as "UNKNOWN".
enum class LinkType : std::uint16_t {
    null = 0,
    ethernet = 1,
    raw = 101,
    ieee80211 = 105,
    loop = 108,
    linux_sll = 113,
    ipv4 = 228,
    ipv6 = 229,
    linux_sll2 = 276,
};

std::string_view link_type_name(LinkType link);

struct CaptureFormat {
    enum class Layout : std::uint8_t { pcap, pcap_ng };
    Layout layout = Layout::pcap;
    bool big_endian = false;
    bool nanosecond = false;  // classic pcap only
};

struct Interface {
    std::uint64_t units_per_second = 1'000'000;
    std::uint32_t snaplen = 0;
    LinkType link = LinkType::ethernet;
    bool operator==(const Interface&) const = default;
};

inline constexpr std::uint32_t max_packet_bytes = 16 * 1024 * 1024;
inline constexpr std::uint32_t max_block_bytes = 32 * 1024 * 1024;
// Records (packets, or pcapng blocks of any kind) a gzip input may decompress
// to: the most packets a capture is indexed with. Past it the input is
// refused while it is decompressed.
inline constexpr std::uint64_t max_gzip_records = 5'000'000;

// One packet as the scanner hands it out; `data` is valid until the next read.
struct Packet {
    std::span<const std::uint8_t> data;
    std::uint64_t number = 0;
    std::uint64_t timestamp_us = 0;
    std::uint64_t offset = 0;
    std::uint32_t caplen = 0;
    std::uint32_t origlen = 0;
    LinkType link = LinkType::ethernet;
};

struct OwnedPacket {
    std::vector<std::uint8_t> data;
    std::uint64_t number = 0;
    std::uint64_t timestamp_us = 0;
    std::uint64_t offset = 0;
    std::uint32_t caplen = 0;
    std::uint32_t origlen = 0;
    LinkType link = LinkType::ethernet;

    Packet view() const { return {data, number, timestamp_us, offset, caplen, origlen, link}; }
};

// A file that is removed when the owner drops it. `fd` holds an exclusive
// lock on it for its whole life, which tells a copy in use from one that a
// process left behind when it died.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path, core::UniqueFd fd = {})
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

private:
    std::filesystem::path m_path;
    core::UniqueFd m_fd;
};

class Fetcher;

// One section of a pcapng file: where its header block starts, where its
// interfaces begin in the file's table of all interfaces, and its byte order.
struct PcapngSection {
    std::uint64_t offset = 0;
    std::size_t first_interface = 0;
    bool big_endian = false;
};

class CaptureFile {
public:
    static constexpr std::uint64_t default_max_file_bytes = 8ULL << 30;
    static constexpr std::uint64_t default_max_decompressed_bytes = 4ULL << 30;

    static std::expected<CaptureFile, PcapError> open(const std::filesystem::path& path);
    static std::expected<CaptureFile, PcapError> open_with_limits(const std::filesystem::path& path,
                                                                  std::uint64_t max_file_bytes,
                                                                  std::uint64_t max_decompressed_bytes);

    // `interfaces` and `sections` as the scanner found them; without sections
    // a pcapng file is read as one section.
    std::expected<Fetcher, PcapError> fetcher(std::vector<Interface> interfaces,
                                              std::vector<PcapngSection> sections = {}) const;

    std::filesystem::path path;  // the file actually read (the decompressed copy for gzip input)
    std::string name;
    std::string format_name;
    std::uint64_t size_bytes = 0;
    LinkType link_type = LinkType::ethernet;
    std::uint32_t snaplen = 0;
    bool gzipped = false;
    std::shared_ptr<TempFile> temp_copy;
    CaptureFormat format;
};

enum class RecordStep { packet, skipped, end };

struct ScanSummary {
    std::uint64_t end_offset = 0;
    bool truncated = false;
    bool corrupt = false;
};

class Scanner {
public:
    static std::expected<Scanner, PcapError> create(const std::filesystem::path& path, CaptureFormat format);

    std::expected<RecordStep, PcapError> next_record();
    // The packet staged by the last next_record that answered Packet.
    Packet packet() const;

    // Calls `visit(const Packet&)` for each packet until it answers true (stop),
    // the file ends or a record is bad. Never fails.
    template <class Visit>
    ScanSummary for_each(Visit&& visit) {
        ScanSummary summary{m_position, false, false};
        for (;;) {
            auto step = next_record();
            if (!step) {
                if (step.error().kind() == PcapError::Kind::truncated)
                    summary.truncated = true;
                else
                    summary.corrupt = true;
                break;
            }
            if (*step == RecordStep::end) break;
            summary.end_offset = m_position;
            if (*step == RecordStep::packet && visit(packet())) break;
        }
        return summary;
    }

    // Every interface of every section, in file order; a packet names one of
    // its own section's.
    const std::vector<Interface>& interfaces() const { return m_interfaces; }
    const std::vector<PcapngSection>& sections() const { return m_sections; }
    std::uint64_t position() const { return m_position; }

private:
    struct Reader;
    Scanner(std::unique_ptr<Reader> reader, CaptureFormat format);
    std::expected<RecordStep, PcapError> next_classic();
    std::expected<RecordStep, PcapError> next_pcapng();
    std::expected<RecordStep, PcapError> stage_epb(std::size_t body, bool legacy);
    std::span<const Interface> section_interfaces() const;
    std::expected<RecordStep, PcapError> stage_spb(std::size_t body);

    std::shared_ptr<Reader> m_reader;
    CaptureFormat m_format;
    std::vector<Interface> m_interfaces;
    std::vector<PcapngSection> m_sections;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_position = 0;
    std::uint64_t m_counter = 0;
    LinkType m_file_link = LinkType::ethernet;
    // The staged packet.
    std::uint64_t m_offset = 0;
    std::uint64_t m_timestamp_us = 0;
    std::uint32_t m_caplen = 0;
    std::uint32_t m_origlen = 0;
    LinkType m_link = LinkType::ethernet;
};

class Fetcher {
public:
    Fetcher(core::UniqueFd fd, std::vector<Interface> interfaces, CaptureFormat format, LinkType link,
            std::vector<PcapngSection> sections = {})
        : m_fd(std::move(fd)),
          m_interfaces(std::move(interfaces)),
          m_sections(std::move(sections)),
          m_format(format),
          m_link(link) {}

    std::expected<OwnedPacket, PcapError> fetch(std::uint64_t number, std::uint64_t offset) const;

private:
    core::UniqueFd m_fd;
    std::vector<Interface> m_interfaces;
    std::vector<PcapngSection> m_sections;
    CaptureFormat m_format;
    LinkType m_link;
};

std::optional<std::pair<LinkType, std::uint32_t>> first_interface(const std::filesystem::path& path,
                                                                  CaptureFormat format);

// Removes the decompressed copies in `folder` (the system's temporary folder
// when empty) that no process holds: those of a process that died while it
// opened a capture. Copies younger than `min_age` are left alone. Returns how
// many were removed.
std::size_t remove_stale_temp_copies(const std::filesystem::path& folder = {},
                                     std::chrono::seconds min_age = std::chrono::seconds(10));

Interface parse_idb(std::span<const std::uint8_t> body, bool big_endian);

// Reads until the buffer is full or the file ends; retries interrupted reads.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> buffer);

// Ticks at `units_per_second` to microseconds, saturating.
std::uint64_t ticks_to_us(std::uint64_t ticks, std::uint64_t units_per_second);

}  // namespace corvane::pcap
