#pragma once

// The pieces of a live capture recorded by the system's tcpdump: the
// interfaces it can capture on, the checks of a request, tcpdump's argument
// vector, the supervisor's command line and its check, the capture's file
// names and what a rotating capture has written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "pcap/error.hpp"

namespace corvane::pcap {

inline constexpr std::size_t max_bpf_bytes = 1024;
inline constexpr std::uint64_t min_free_bytes = 536'870'912;
inline constexpr std::string_view supervisor_program = "corvane-capture-supervisor";

struct Nic {
    std::string name;
    std::string description;
    bool up = false;
    bool loopback = false;

    Json to_json() const;
    bool operator==(const Nic&) const = default;
};

// The fields of a start request the checks read.
struct CaptureSettings {
    std::string interface;
    std::optional<std::string> bpf;
    std::uint32_t snaplen = 0;
    std::uint32_t max_file_mb = 0;
    std::uint32_t max_files = 0;
};

// `tcpdump -D`'s output, line by line.
std::vector<Nic> parse_interfaces(std::string_view output);
PcapError interface_listing_failed(std::string_view command, const core::ExitStatus& status,
                                   std::string_view error_output);
// Runs `tcpdump -D`. Blocking.
std::expected<std::vector<Nic>, PcapError> list_interfaces();

// None when the filter may reach tcpdump, else the message.
std::optional<std::string> validate_bpf(std::string_view filter);

// Free bytes from `df -k`'s output; none when it cannot be read.
std::optional<std::uint64_t> df_free_bytes(std::string_view output);
std::expected<void, PcapError> check_space(const CaptureSettings& request, std::uint64_t free_bytes);
// Interface, filter, rotation and free space, in that order. Blocking (runs df).
std::expected<void, PcapError> preflight(const CaptureSettings& request, const std::vector<Nic>& nics,
                                         const std::filesystem::path& folder);

// tcpdump's options, then "--" and the filter as one last word.
std::vector<std::string> build_tcpdump_args(const CaptureSettings& request,
                                            const std::filesystem::path& output,
                                            const std::optional<std::string>& drop_user);

// The supervisor's arguments: its two marker files, then tcpdump's arguments.
std::vector<std::string> supervisor_args(const std::filesystem::path& sentinel,
                                         const std::filesystem::path& heartbeat,
                                         const std::vector<std::string>& tcpdump_args);

struct SupervisorPlan {
    std::filesystem::path sentinel;
    std::filesystem::path heartbeat;
    std::vector<std::string> tcpdump_args;
};

// Accepts exactly the argument shape supervisor_args builds (argv after the
// program name): the supervisor may run as root, so nothing else reaches tcpdump.
std::expected<SupervisorPlan, std::string> parse_supervisor_args(const std::vector<std::string>& args);

std::filesystem::path capture_path(const std::filesystem::path& folder, std::string_view stamp,
                                   std::string_view short_id);
// The capture file with its extension replaced ("running", "beat", "supervisor.log").
std::filesystem::path capture_sibling(const std::filesystem::path& capture, std::string_view extension);

// The capture's non-empty files, newest first.
std::vector<std::filesystem::path> written_files(const std::filesystem::path& first);
// The sum of their sizes.
std::uint64_t written_bytes(const std::vector<std::filesystem::path>& files);

bool is_permission_error(std::string_view error_output);
bool is_output_permission_error(std::string_view error_output, const std::filesystem::path& output);

}  // namespace corvane::pcap
