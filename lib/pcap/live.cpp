/*
 * Prepares and checks a tcpdump capture and reads back what it left on disk. The interfaces parsed
 * from tcpdump's listing feed preflight, which vets a request before any argument is built.
 * build_tcpdump_args and supervisor_args then lay the words out in a fixed order, and
 * parse_supervisor_args checks that order by index on the supervisor's side, so the three must
 * change together. The capture's file name ties the rest: the marker files are derived from it,
 * and the rotated files are found by it. The functions share no mutable state, and failures come
 * back as values with a message.
 */
#include "pcap/live.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/errno_text.hpp"
#include "core/utf8.hpp"
#include "pcap/sanitize.hpp"

namespace corvane::pcap {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and multi-byte UTF-8
// passes through unchanged.
std::string live_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool live_has(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Accepts digits alone: an empty string, a sign, a space or a value beyond 64 bits gives none.
// Both df's output and the supervisor's numeric arguments go through here.
std::optional<std::uint64_t> live_decimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The bytes of the UTF-8 character that starts `text` (one for a stray byte).
std::size_t live_char_length(std::string_view text) {
    // The caller must pass non-empty text, as front() needs a byte.
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, text.size());
    // A sequence that is cut short or malformed counts as one byte, so the caller still moves
    // forward.
    return core::utf8_valid_up_to(text.substr(0, n)) == n ? n : 1;
}

bool live_bpf_char(char c) {
    // An allow list: quotes, backslashes, semicolons, dollar signs, tabs and newlines are among
    // the characters left out, and so is everything beyond ASCII.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(" !%&()*+,-./:<=>[]_|").find(c) != std::string_view::npos;
}

// A word the supervisor passes on as an option's value: never an option itself.
bool live_plain_word(std::string_view word) {
    if (word.empty() || word.front() == '-') return false;
    return std::none_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// Unlike live_plain_word this lets spaces through, since a folder in the output path may contain
// them.
bool live_no_controls(std::string_view word) {
    return std::none_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

}  // namespace

Json Nic::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["description"] = description;
    j["up"] = up;
    j["loopback"] = loopback;
    return j;
}

std::vector<Nic> parse_interfaces(std::string_view output) {
    // The views below all point into this string, so it has to outlive the loop; each Nic gets its
    // own copies.
    const std::string text = core::utf8_lossy(output);
    std::vector<Nic> nics;
    std::string_view rest_of_text = text;
    while (!rest_of_text.empty()) {
        const auto newline = rest_of_text.find('\n');
        std::string_view line = rest_of_text.substr(0, newline);
        rest_of_text =
            newline == std::string_view::npos ? std::string_view() : rest_of_text.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines look like "1.eth0 [Up, Running]". Only the first dot separates the number, so
        // "3.eth0.100 [Up]" keeps the name eth0.100. A line without a dot is skipped.
        const auto dot = line.find('.');
        if (dot == std::string_view::npos) continue;
        const std::string_view rest = line.substr(dot + 1);
        const auto space = rest.find(' ');
        const std::string_view name =
            core::trim_unicode_space(space == std::string_view::npos ? rest : rest.substr(0, space));
        const std::string_view tail =
            space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (name.empty()) continue;
        // The tail is an optional description in parentheses, then the state flags in
        // brackets ("[Up, Running, Loopback]"): the flags are read, not shown.
        std::string_view description = core::trim_unicode_space(tail);
        std::string_view flags;
        if (description.ends_with(']')) {
            // The search runs from the end, so a bracket inside the description is not taken for
            // the start of the flags.
            if (const auto open = description.rfind('['); open != std::string_view::npos) {
                flags = description.substr(open);
                description = core::trim_unicode_space(description.substr(0, open));
            }
        }
        if (description.size() >= 2 && description.front() == '(' && description.back() == ')')
            description = core::trim_unicode_space(description.substr(1, description.size() - 2));
        // Without a bracketed list the whole tail is searched for the state words instead.
        const std::string lower = live_lower(flags.empty() ? tail : flags);
        nics.push_back(Nic{std::string(name), std::string(description),
                           live_has(lower, "up") || live_has(lower, "running"),
                           live_has(lower, "loopback") || name.starts_with("lo")});
    }
    return nics;
}

PcapError interface_listing_failed(std::string_view command, const core::ExitStatus& status,
                                   std::string_view error_output) {
    const std::string text = core::utf8_lossy(error_output);
    const std::string_view trimmed = core::trim_unicode_space(text);
    // Blank error output leaves just the exit status in the message, without a dangling colon.
    const std::string detail =
        trimmed.empty() ? fmt::format("exited with {}", status.describe())
                        : fmt::format("exited with {}: {}", status.describe(), long_field(trimmed));
    return PcapError::io(fmt::format("could not list network interfaces — `{}` {}", command, detail));
}

std::expected<std::vector<Nic>, PcapError> list_interfaces() {
    auto child = core::spawn("tcpdump", {"-D"}, {core::ChildOutput::pipe, core::ChildOutput::pipe});
    if (!child)
        return std::unexpected(
            PcapError::io(fmt::format("could not run tcpdump: {}. Packet capture needs tcpdump installed.",
                                      core::errno_text(child.error()))));
    auto run = core::collect(std::move(*child));
    if (!run)
        return std::unexpected(
            PcapError::io(fmt::format("could not run tcpdump: {}. Packet capture needs tcpdump installed.",
                                      core::errno_text(run.error()))));
    // Both a run that did not exit normally and a non-zero code count as failures, so partial
    // output is not taken for the interface list.
    if (!run->status.exited || run->status.code != 0)
        return std::unexpected(interface_listing_failed("tcpdump -D", run->status, run->err));
    return parse_interfaces(run->out);
}

// Walks the filter one character at a time and reports the first that is not allowed. An empty
// filter passes. parse_supervisor_args runs the same check again on the word it receives.
std::optional<std::string> validate_bpf(std::string_view filter) {
    if (filter.size() > max_bpf_bytes)
        return fmt::format("the capture filter is {} characters; the limit is {}", filter.size(),
                           max_bpf_bytes);
    std::size_t position = 0;
    while (!filter.empty()) {
        // Counts characters from 1, not bytes: in "tcp port 80;" the semicolon is at position 12.
        ++position;
        const std::size_t n = live_char_length(filter);
        // A multi-byte character is refused whole, so the message quotes it intact rather than its
        // first byte.
        if (n != 1 || !live_bpf_char(filter.front()))
            return fmt::format(
                "the capture filter contains `{}` at position {}, which is not valid in a BPF expression",
                core::utf8_lossy(filter.substr(0, n)), position);
        filter.remove_prefix(n);
    }
    return std::nullopt;
}

// Reads the fourth field of the second line. For "/dev/sda1 1000 400 600 40% /" that is 600 blocks
// of 1024 bytes, giving 614400.
std::optional<std::uint64_t> df_free_bytes(std::string_view output) {
    const std::string text = core::utf8_lossy(output);
    std::string_view rest = text;
    const auto first = rest.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(first + 1);
    const std::string_view line = rest.substr(0, rest.find('\n'));
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && core::is_ascii_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !core::is_ascii_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A long device name can push the numbers to a line of their own; the second line then has too
    // few fields and the result is none rather than a wrong column.
    if (fields.size() < 4) return std::nullopt;
    std::string_view blocks = fields[3];
    if (blocks.starts_with('+')) blocks.remove_prefix(1);
    auto count = live_decimal(blocks);
    // The bound keeps the multiplication below from wrapping. A negative count has already failed
    // as a non-decimal.
    if (!count || *count > UINT64_MAX / 1024) return std::nullopt;
    return *count * 1024;
}

// Applies the fixed floor first, then the size the capture may reach. With 100 MB files and a
// count of 10 the projection is 1000 MB, which passes at exactly 1,000,000,000 free bytes and
// fails one byte below, as the division rounds down.
std::expected<void, PcapError> check_space(const CaptureSettings& request, std::uint64_t free_bytes) {
    if (free_bytes < min_free_bytes)
        return std::unexpected(
            PcapError::io(fmt::format("only {} MB free where captures are stored; at least {} MB is needed",
                                      free_bytes / 1'000'000, 536)));
    // Compared in millions of bytes, which fit 64 bits (the byte count may not).
    const std::uint64_t projected_mb = std::uint64_t{request.max_file_mb} * request.max_files;
    // The first factor was widened before multiplying, so the product of two 32-bit values cannot
    // overflow.
    if (projected_mb > free_bytes / 1'000'000)
        return std::unexpected(PcapError::io(fmt::format(
            "this capture could grow to {} MB but only {} MB is free — reduce the file size or count",
            projected_mb, free_bytes / 1'000'000)));
    return {};
}

std::expected<void, PcapError> preflight(const CaptureSettings& request, const std::vector<Nic>& nics,
                                         const fs::path& folder) {
    // The name must match a listed interface exactly, so the caller needs a current result from
    // list_interfaces.
    if (std::none_of(nics.begin(), nics.end(), [&](const Nic& n) { return n.name == request.interface; }))
        return std::unexpected(PcapError::io(
            fmt::format("`{}` is not a capturable interface on this machine", request.interface)));
    if (request.bpf)
        if (auto message = validate_bpf(*request.bpf))
            return std::unexpected(PcapError::io(std::move(*message)));
    // The supervisor also turns down "0" for either number, so this reports it early with a
    // clearer message.
    if (request.max_file_mb == 0 || request.max_files == 0)
        return std::unexpected(PcapError::io("a capture needs a non-zero rotation size and file count"));
    // An unknown amount of free space lets the capture through.
    auto df =
        core::spawn("df", {"-k", "--", folder.string()}, {core::ChildOutput::pipe, core::ChildOutput::pipe});
    // A df that cannot start, cannot be read or prints something unexpected ends in success; only
    // a known shortage stops the capture.
    if (!df) return {};
    auto run = core::collect(std::move(*df));
    if (!run) return {};
    auto free_bytes = df_free_bytes(run->out);
    if (!free_bytes) return {};
    return check_space(request, *free_bytes);
}

std::vector<std::string> build_tcpdump_args(const CaptureSettings& request, const fs::path& output,
                                            const std::optional<std::string>& drop_user) {
    // These twelve words have fixed positions that parse_supervisor_args tests by index. -U writes
    // each packet out as it arrives instead of when a buffer fills, and -n turns off name lookups.
    std::vector<std::string> args{"-i", request.interface,
                                  "-w", core::utf8_lossy(output.native()),
                                  "-s", std::to_string(request.snaplen),
                                  "-U", "-n",
                                  "-C", std::to_string(request.max_file_mb),
                                  "-W", std::to_string(request.max_files)};
    // A blank user adds no -Z at all, because the supervisor refuses an empty word there.
    if (drop_user) {
        const std::string_view user = core::trim_unicode_space(*drop_user);
        if (!user.empty()) {
            args.emplace_back("-Z");
            args.emplace_back(user);
        }
    }
    if (request.bpf) {
        const std::string_view filter = core::trim_unicode_space(*request.bpf);
        // After "--" tcpdump reads only filter words: "-w/tmp/x" is no option there.
        if (!filter.empty()) {
            args.emplace_back("--");
            // The whole filter stays one word, spaces included; the supervisor refuses more than
            // one word after the separator.
            args.emplace_back(filter);
        }
    }
    return args;
}

std::vector<std::string> supervisor_args(const fs::path& sentinel, const fs::path& heartbeat,
                                         const std::vector<std::string>& tcpdump_args) {
    // This "--" ends the supervisor's own options at index 4; a filter brings a second one inside
    // tcpdump's arguments.
    std::vector<std::string> args{"--sentinel", sentinel.string(), "--heartbeat", heartbeat.string(), "--"};
    args.insert(args.end(), tcpdump_args.begin(), tcpdump_args.end());
    return args;
}

// Checks the words from left to right and returns a plan only if all of them fit; otherwise the
// error names the part that was refused. Nothing is repaired or dropped, so the accepted tcpdump
// arguments are passed on as received.
std::expected<SupervisorPlan, std::string> parse_supervisor_args(const std::vector<std::string>& args) {
    auto refuse = [](std::string_view why) {
        return std::unexpected(fmt::format("refused arguments: {}", why));
    };
    // The size test comes first, since the indexed reads after it need at least five words.
    if (args.size() < 5 || args[0] != "--sentinel" || args[2] != "--heartbeat" || args[4] != "--")
        return refuse("expected --sentinel FILE --heartbeat FILE -- TCPDUMP-ARGS");
    SupervisorPlan plan{args[1], args[3], {args.begin() + 5, args.end()}};
    const auto& t = plan.tcpdump_args;
    if (t.size() < 12 || t[0] != "-i" || t[2] != "-w" || t[4] != "-s" || t[6] != "-U" || t[7] != "-n" ||
        t[8] != "-C" || t[10] != "-W")
        return refuse("tcpdump's options are not the capture's");
    if (!live_plain_word(t[1])) return refuse("interface");
    const fs::path output = t[3];
    // Requires the name shape capture_path produces, in an absolute folder.
    if (!output.is_absolute() || !live_no_controls(t[3]) || output.extension() != ".pcap" ||
        !output.filename().string().starts_with("capture-"))
        return refuse("output file");
    // The marker paths must be the ones derived from the output: /d/capture-x.pcap goes only with
    // /d/capture-x.running and /d/capture-x.beat.
    if (plan.sentinel != capture_sibling(output, "running") ||
        plan.heartbeat != capture_sibling(output, "beat"))
        return refuse("marker files");
    // Matches the 32-bit fields of CaptureSettings, so a larger number cannot have come from a
    // request.
    auto count = [](const std::string& s) {
        auto v = live_decimal(s);
        return v && *v <= UINT32_MAX;
    };
    // A snapshot length of zero is accepted; the rotation size and file count are the ones tested
    // against "0".
    if (!count(t[5]) || !count(t[9]) || !count(t[11]) || t[9] == "0" || t[11] == "0")
        return refuse("numbers");
    // Index of the first optional word. With both a user and a filter there are 16 words: 12
    // fixed, two for -Z and two for the filter.
    std::size_t i = 12;
    if (i < t.size() && t[i] == "-Z") {
        if (i + 1 >= t.size() || !live_plain_word(t[i + 1])) return refuse("user");
        i += 2;
    }
    if (i < t.size()) {
        // The length test stands before the reads of the next word, so a trailing "--" alone is
        // refused without reading past the end.
        if (t[i] != "--" || i + 2 != t.size() || core::trim_ascii_space(t[i + 1]).empty() ||
            validate_bpf(t[i + 1]))
            return refuse("filter");
    }
    return plan;
}

fs::path capture_path(const fs::path& folder, std::string_view stamp, std::string_view short_id) {
    // Both the "capture-" prefix and the .pcap extension are required by parse_supervisor_args.
    return folder / fmt::format("capture-{}-{}.pcap", stamp, short_id);
}

fs::path capture_sibling(const fs::path& capture, std::string_view extension) {
    fs::path sibling = capture;
    // Only the last extension goes, and the dot is added when missing: capture-x.pcap with
    // "supervisor.log" becomes capture-x.supervisor.log.
    sibling.replace_extension(std::string(extension));
    return sibling;
}

// Finds the capture by name in its folder. A rotating tcpdump appends a number to the name, so
// capture-x.pcap matches itself, capture-x.pcap0 and capture-x.pcap12, but not capture-x.running.
// A path without a folder or file name, or a folder that cannot be opened, gives an empty list.
std::vector<fs::path> written_files(const fs::path& first) {
    if (!first.has_parent_path() || !first.has_filename()) return {};
    const std::string base = first.filename().string();
    if (core::utf8_valid_up_to(base) != base.size()) return {};
    struct Written {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Written> found;
    std::error_code ec;
    fs::directory_iterator it(first.parent_path(), ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (core::utf8_valid_up_to(name) != name.size() || !name.starts_with(base)) continue;
        const std::string_view suffix = std::string_view(name).substr(base.size());
        // An empty suffix passes too, which is how the unnumbered file gets in.
        if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // Separate from the iterator's error code, so a file that vanishes between these calls is
        // skipped without ending the scan.
        std::error_code e;
        // Only tcpdump's own files: a planted link is not followed.
        if (!fs::is_regular_file(it->symlink_status(e)) || e) continue;
        const auto size = fs::file_size(it->path(), e);
        if (e || size == 0) continue;
        const auto time = fs::last_write_time(it->path(), e);
        if (e) continue;
        found.push_back({it->path(), time});
    }
    // Sorts on the times stored during the scan; reading them in the comparison could give
    // changing answers while tcpdump is still writing.
    std::stable_sort(found.begin(), found.end(),
                     [](const Written& a, const Written& b) { return a.time > b.time; });
    std::vector<fs::path> out;
    for (auto& w : found) out.push_back(std::move(w.path));
    return out;
}

std::uint64_t written_bytes(const std::vector<fs::path>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        // A file that rotation has removed since the listing adds nothing, so the total covers
        // what can still be measured.
        if (!ec) total += size;
    }
    return total;
}

// Matches known phrases in lowercased error text. A mention of /dev/bpf alone is not enough; the
// word "error" must appear as well.
bool is_permission_error(std::string_view error_output) {
    const std::string lower = live_lower(error_output);
    return live_has(lower, "permission denied") || live_has(lower, "operation not permitted") ||
           live_has(lower, "you don't have permission") || live_has(lower, "must be root") ||
           (live_has(lower, "/dev/bpf") && live_has(lower, "error"));
}

// Narrower than is_permission_error, which is also true whenever this is. A caller that tells an
// unwritable output file from a denied capture device must therefore ask this one first.
bool is_output_permission_error(std::string_view error_output, const fs::path& output) {
    const std::string lower = live_lower(error_output);
    const std::string path = live_lower(core::utf8_lossy(output.native()));
    // The empty-path test matters because searching for an empty string succeeds in any text.
    return live_has(lower, "permission denied") && !path.empty() && live_has(lower, path);
}

}  // namespace corvane::pcap
