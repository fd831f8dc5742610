// The live-capture toolkit's pure pieces: tcpdump -D lines, filter checks,
// df output, tcpdump's argument vector, the supervisor's argument check and
// the files a rotating capture leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pcap/live.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Args = std::vector<std::string>;

TEST(LiveToolkit, InterfaceLines) {
    // The name runs from the first dot, so eth0.100 keeps its own dot, and a line without a dot or
    // without a name is dropped. The flags are the trailing brackets outside the description:
    // wlan0 has "[5 GHz]" within its parentheses and so is not up. lo2 has no flags at all and is
    // still loopback, by its name.
    const auto nics = parse_interfaces(
        "1.eth0 [Up, Running, Connected]\n"
        "2.any (Pseudo-device that captures on all interfaces) [Up, Running]\r\n"
        "3.lo [Up, Running, Loopback]\n"
        "4.eth1\n"
        "5.eth0.100 [Up]\n"
        "no dot here\n"
        "6.   [Up]\n"
        "7.lo2\n"
        "8.wlan0 (Wi-Fi [5 GHz])\n");
    EXPECT_THAT(nics, ElementsAre(Nic{"eth0", "", true, false},
                                  Nic{"any", "Pseudo-device that captures on all interfaces", true, false},
                                  Nic{"lo", "", true, true}, Nic{"eth1", "", false, false},
                                  Nic{"eth0.100", "", true, false}, Nic{"lo2", "", false, true},
                                  Nic{"wlan0", "Wi-Fi [5 GHz]", false, false}));
}

TEST(LiveToolkit, FilterCharacters) {
    struct Case {
        std::string filter;
        std::optional<std::string> message;
    };
    // Builds the expected message. Positions start at 1: in "port 53; rm" the semicolon is the
    // eighth character.
    const auto at = [](std::string_view c, int position) {
        return fmt::format(
            "the capture filter contains `{}` at position {}, which is not valid in a BPF expression", c,
            position);
    };
    // A case without a message is a filter that passes. The empty filter is one, and a filter of
    // exactly 1024 characters still fits. With several bad characters the first is reported, as "é
    // and ü" shows.
    const Case cases[] = {
        {"tcp port 443 and (host 10.0.0.1 or net 192.168.0.0/16)", std::nullopt},
        {"", std::nullopt},
        {std::string(1024, 'a'), std::nullopt},
        {std::string(1025, 'a'), "the capture filter is 1025 characters; the limit is 1024"},
        {"port 53; rm", at(";", 8)},
        {"port\t53", at("\t", 5)},
        {"host \"x\"", at("\"", 6)},
        {"a$b", at("$", 2)},
        {"a\\b", at("\\", 2)},
        // Positions count characters, not bytes.
        {"é and ü", at("é", 1)},
        {"host é", at("é", 6)},
        // Passes the character check: only "--" keeps it from being an option.
        {"-w/tmp/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_bpf(c.filter), c.message) << c.filter;
}

TEST(LiveToolkit, FreeSpaceFromDf) {
    // The fourth column of the line after the header is the free space in blocks of 1024 bytes,
    // and a leading plus sign is accepted: 2048 blocks are 2,097,152 bytes.
    EXPECT_EQ(
        df_free_bytes("Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 100 50 +2048 50% /\n"),
        2048u * 1024);
    // A long device name wraps the data line; a header alone; no number.
    EXPECT_EQ(df_free_bytes("Filesystem 1K-blocks Used Available\n/dev/mapper/very-long-name\n 1 2 3 4%\n"),
              std::nullopt);
    EXPECT_EQ(df_free_bytes("Filesystem 1K-blocks Used Available\n"), std::nullopt);
    EXPECT_EQ(df_free_bytes("h\n/dev/x 1 2 lots 4%\n"), std::nullopt);

    // Ten files of 100 MB, so the capture may grow to 1000 MB.
    CaptureSettings r{"lo", std::nullopt, 65535, 100, 10};
    // The messages count in millions of bytes: 400 MiB is 419,430,400 bytes, shown as 419 MB. That
    // is under the fixed minimum, which applies whatever size the capture is set to.
    EXPECT_EQ(check_space(r, 400ull << 20).error().message(),
              "i/o error: only 419 MB free where captures are stored; at least 536 MB is needed");
    EXPECT_TRUE(check_space(r, 2'000'000'000).has_value());
    // Now 300 files of 100 MB make 30000 MB, so the projection fails although the fixed minimum is
    // met.
    r.max_files = 300;
    EXPECT_EQ(
        check_space(r, 2'000'000'000).error().message(),
        "i/o error: this capture could grow to 30000 MB but only 2000 MB is free — reduce the file size or "
        "count");
    // A projection beyond 64 bits of bytes is larger than any free space.
    r.max_file_mb = r.max_files = UINT32_MAX;
    // The product of the two counts is 2^64 - 2^33 + 1 and still fits in 64 bits; turning
    // megabytes into bytes is the step that would wrap around to a small number.
    EXPECT_FALSE(check_space(r, UINT64_MAX).has_value());
}

TEST(LiveToolkit, PreflightOrder) {
    const std::vector<Nic> nics{{"lo", "", true, true}};
    // The interface, the filter and the sizes are all wrong at once. Mending one at a time shows
    // the order of the checks, since the first failure is the one reported. Interface names must
    // match exactly, so the trailing space in "lo " counts.
    CaptureSettings r{"lo ", std::string(";"), 65535, 0, 0};
    EXPECT_EQ(preflight(r, nics, "/").error().message(),
              "i/o error: `lo ` is not a capturable interface on this machine");
    r.interface = "lo";
    EXPECT_THAT(preflight(r, nics, "/").error().message(),
                ::testing::HasSubstr("contains `;` at position 1"));
    r.bpf = " udp ";
    EXPECT_EQ(preflight(r, nics, "/").error().message(),
              "i/o error: a capture needs a non-zero rotation size and file count");
    EXPECT_FALSE(preflight(r, {}, "/").has_value());
}

TEST(LiveToolkit, TcpdumpArgumentsEndWithTheFilterAfterDashes) {
    // Filter and user are trimmed. The filter looks like tcpdump's -w option, and standing after
    // "--" makes tcpdump read it as an expression instead.
    CaptureSettings r{"eth0", std::string("  -w/tmp/x  "), 128, 1, 3};
    EXPECT_EQ(build_tcpdump_args(r, "/c/capture-1-a.pcap", std::string(" alice ")),
              (Args{"-i", "eth0", "-w", "/c/capture-1-a.pcap", "-s", "128", "-U", "-n", "-C", "1", "-W", "3",
                    "-Z", "alice", "--", "-w/tmp/x"}));
    // A blank filter takes "--" away with it, and a blank user takes -Z away, so tcpdump gets no
    // empty argument.
    r.bpf = "   ";
    EXPECT_EQ(
        build_tcpdump_args(r, "/c/capture-1-a.pcap", std::string(" ")),
        (Args{"-i", "eth0", "-w", "/c/capture-1-a.pcap", "-s", "128", "-U", "-n", "-C", "1", "-W", "3"}));
}

TEST(LiveToolkit, SupervisorTakesOnlyTheShapeTheProgramBuilds) {
    const fs::path capture = "/c/capture-1-a.pcap";
    // The marker files share the capture's name, with the suffix in place of ".pcap". The parser
    // can therefore tell that a marker and an output belong together.
    const fs::path running = capture_sibling(capture, "running"), beat = capture_sibling(capture, "beat");
    EXPECT_EQ(running, "/c/capture-1-a.running");
    EXPECT_EQ(capture_sibling(capture, "supervisor.log"), "/c/capture-1-a.supervisor.log");
    const CaptureSettings r{"lo", std::string("udp"), 128, 1, 3};
    // In this vector tcpdump's own arguments start at index 5, so 6 is the interface, 8 the
    // output, 14 the value of -C, 18 the user, 19 the "--" and 20 the filter. A change to
    // build_tcpdump_args or supervisor_args that moves them must move the indexes below as well.
    const auto good = supervisor_args(running, beat, build_tcpdump_args(r, capture, std::string("alice")));
    auto plan = parse_supervisor_args(good);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->tcpdump_args, build_tcpdump_args(r, capture, std::string("alice")));
    // Without a user the -Z pair is absent, and the shorter vector is accepted too.
    EXPECT_TRUE(
        parse_supervisor_args(supervisor_args(running, beat, build_tcpdump_args(r, capture, std::nullopt))));

    // Each a single change of the good vector.
    const std::vector<std::pair<std::size_t, std::string>> changes{
        {1, "/c/other.running"},  // a marker of another capture
        {6, "-w/tmp/x"},          // the interface as an option
        {8, "/tmp/x"},            // an output that is no capture file
        {8, "relative/capture-1-a.pcap"},
        {10, "-z"},      // another option in place of -s
        {14, "0"},       // -C 0
        {18, "-zsh"},    // the user as an option
        {19, "-z"},      // another option in place of "--"
        {20, "udp; x"},  // a filter that fails the check
    };
    for (const auto& [index, value] : changes) {
        auto bad = good;
        bad[index] = value;
        EXPECT_FALSE(parse_supervisor_args(bad).has_value()) << index << " " << value;
    }
    auto extra = good;
    // The filter must be the last argument, so even one more after it is refused.
    extra.push_back("-z");
    EXPECT_FALSE(parse_supervisor_args(extra).has_value());
    EXPECT_FALSE(parse_supervisor_args({}).has_value());
}

TEST(LiveToolkit, WrittenFilesNewestFirst) {
    corvane::testing::TempDir dir;
    auto write = [&](const std::string& name, std::string_view bytes, int age_secs) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        // Times are set by hand, because files written within the same instant could not be told
        // apart by age.
        const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age_secs);
        fs::last_write_time(dir / name, t);
    };
    write("capture-a-b.pcap", "xx", 30);
    write("capture-a-b.pcap1", "xxx", 20);
    write("capture-a-b.pcap2", "x", 10);
    // The newest of the set, but empty, so it must not be listed.
    write("capture-a-b.pcap3", "", 0);
    write("capture-a-b.pcap.tmp", "x", 0);
    write("capture-a-b.pcapx1", "x", 0);
    // The link points at pcap1; following it would list and count that file twice.
    fs::create_symlink(dir / "capture-a-b.pcap1", dir / "capture-a-b.pcap9");
    const auto files = written_files(dir / "capture-a-b.pcap");
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "capture-a-b.pcap2", dir / "capture-a-b.pcap1",
                                            dir / "capture-a-b.pcap"}));
    // 1 + 3 + 2 bytes.
    EXPECT_EQ(written_bytes(files), 6u);
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(written_files(dir / "missing" / "capture-a-b.pcap").empty());
}

TEST(LiveToolkit, PermissionPhrases) {
    // The phrases match in any letter case.
    EXPECT_TRUE(is_permission_error("tcpdump: eth0: You don't have PERMISSION to capture on that device"));
    EXPECT_TRUE(is_permission_error("tcpdump: (cannot open /dev/bpf0) ERROR"));
    EXPECT_FALSE(is_permission_error("tcpdump: syntax error"));
    // Two things are needed here, the output path and a refusal of permission. The next line names
    // the interface instead of the path, and the last one has the path with another reason.
    EXPECT_TRUE(is_output_permission_error("tcpdump: /Home/C/x.pcap: Permission denied", "/home/c/x.pcap"));
    EXPECT_FALSE(is_output_permission_error("tcpdump: eth0: Permission denied", "/home/c/x.pcap"));
    EXPECT_FALSE(is_output_permission_error("tcpdump: /home/c/x.pcap: no space", "/home/c/x.pcap"));
}

}  // namespace
}  // namespace corvane::pcap
