// A 4 MiB scrollback of mixed device output (interface counters, routes, logs,
// configuration with its secrets, API JSON) through the standard filter and
// the conversation redactor. Google Benchmark prints the thread's CPU time
// beside the wall time: on a shared machine the gap is the time it waited.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "redact/conversation_redactor.hpp"
#include "redact/filter.hpp"

namespace {

// With `families`, the scrollback also holds the display forms of the other
// shipped vendors and of Linux files, so the rows that match in any case run too.
std::string scrollback(std::size_t size, bool families = false) {
    std::string out;
    // One round appends well under 4096 bytes, so the last append, which may run past `size`,
    // still fits and the string never reallocates.
    out.reserve(size + 4096);
    // The text depends on `i` alone, with no random source, so every run measures the same bytes.
    for (unsigned i = 0; out.size() < size; ++i) {
        out += fmt::format(
            "GigabitEthernet1/0/{0} is up, line protocol is up (connected)\r\n"
            "  Hardware is Gigabit Ethernet, address is 00a1.b2c3.{1:04x} (bia 00a1.b2c3.{1:04x})\r\n"
            "  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec, reliability 255/255, txload 1/255\r\n"
            "     {2} packets input, {3} bytes, 0 no buffer\r\n"
            "O    10.{4}.{5}.0/24 [110/2] via 10.0.{4}.1, 3d02h, GigabitEthernet1/0/{0}\r\n"
            "B    172.16.{5}.0/24 [20/0] via 192.0.2.{4}, 1w2d\r\n"
            "*Mar  1 00:{6:02}:{7:02}.123: %LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan{0}, changed "
            "state to up\r\n",
            i % 48, i & 0xffff, i * 7919u, i * 104729u, i % 250, (i * 7) % 250, i % 60, (i * 13) % 60);
        // Secrets come in one round of sixteen, starting at i = 0, so most of the text is ordinary
        // output that the redactors must still scan.
        if (i % 16 == 0) {
            out += fmt::format(
                "username ops{0} privilege 15 secret 9 "
                "$9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pq{0}\r\n"
                "snmp-server community N3tw0rk{0} RO 10\r\n"
                "tacacs-server key 7 060506324F41{0}\r\n"
                " ip ospf message-digest-key 1 md5 7 070C285F4D06\r\n"
                "interface Vlan{0}\r\n description uplink to core-{0}\r\n ip address 10.{1}.0.1 "
                "255.255.255.0\r\n",
                i, i % 250);
        }
        // Remainder 8 puts these lines at i = 8, 24, 40, never in the same round as the block
        // above. Doubled braces are fmt's escape for a single one.
        if (families && i % 16 == 8) {
            out += fmt::format(
                "tacacs-server host 10.0.{0}.1 vrf MGMT key 7 \"Tq{0} per host\"\r\n"
                "    secret \"$9$Hk5FCtOIhrvLXbwYgZUj{0}\"; ## SECRET-DATA\r\n"
                "community N0c{0} {{\r\n"
                "set deviceconfig system snmp-setting access-setting version v2c snmp-community-string "
                "Pa{0}\r\n"
                "  pre-shared-key Ikev2Psk{0}\r\n"
                "aaa.1.wpa.psk=Office five G {0}\r\n"
                "PrivateKey = yAbv5QY+nANGuw35qlj7zqMCo+wt1iOSWeZRhX1v{0:04}=\r\n"
                "APP_TOKEN=tok_{0}\r\n",
                i);
        }
        // Multiples of 64 are also multiples of 16, so each JSON record directly follows a
        // configuration block. The padding fixes the widths: `id` has 24 hex digits and `sha` has
        // 40, whatever the value of `i`.
        if (i % 64 == 0) {
            out += fmt::format(
                "{{\"id\": \"5f{0:022x}\", \"name\": \"ap-{0}\", \"x_passphrase\": \"guest{0}\", "
                "\"sha\": \"{0:040x}\", \"uptime\": {0}}}\r\n",
                i);
        }
    }
    // Cuts the overshoot, possibly in the middle of a line, so that both variants hold exactly
    // `size` bytes and their timings compare directly.
    out.resize(size);
    return out;
}

// Built on the first call and shared by the benchmarks after that; callers get a reference, not a
// 4 MiB copy.
const std::string& text() {
    static const std::string t = scrollback(std::size_t{4} << 20);
    return t;
}

const std::string& text_with_families() {
    static const std::string t = scrollback(std::size_t{4} << 20, true);
    return t;
}

void BM_StandardFilter_4MiB(benchmark::State& state) {
    // Built outside the loop, so the timing covers `redact` and not the filter's construction.
    const auto filter = corvane::redact::RedactionFilter::standard();
    for (auto _ : state) benchmark::DoNotOptimize(filter.redact(text()));
    // Total bytes over all iterations, from which the library derives a rate: 10 iterations count
    // as 41,943,040 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_StandardFilter_4MiB)->Unit(benchmark::kMillisecond);

// Same filter and input size as the benchmark above; only the text differs, so a gap between the
// two comes from the added vendor lines and what they displace.
void BM_StandardFilter_4MiB_AllFamilies(benchmark::State& state) {
    const auto filter = corvane::redact::RedactionFilter::standard();
    for (auto _ : state) benchmark::DoNotOptimize(filter.redact(text_with_families()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_with_families().size()));
}
BENCHMARK(BM_StandardFilter_4MiB_AllFamilies)->Unit(benchmark::kMillisecond);

void BM_ConversationRedactor_4MiB(benchmark::State& state) {
    for (auto _ : state) {
        // Unlike the filter, the redactor is created anew in each iteration: its construction is
        // timed, and no pass starts with an object that has already seen the text.
        corvane::redact::ConversationRedactor redactor;
        benchmark::DoNotOptimize(redactor.redact(text()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ConversationRedactor_4MiB)->Unit(benchmark::kMillisecond);

void BM_SinglePassWithoutPrefilter_4MiB(benchmark::State& state) {
    const auto catalogue = corvane::redact::Catalogue::standard();
    // Builds the replacement from the name alone and ignores the second argument: the name `psk`
    // would give `[REDACTED:psk]`.
    const auto marker = [](std::string_view name, std::string_view) {
        return fmt::format("[REDACTED:{}]", name);
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(catalogue->redact_with_skipping(
            text(), {}, marker, corvane::redact::Catalogue::Prefilter::bypass));
}
BENCHMARK(BM_SinglePassWithoutPrefilter_4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to `main`, which has to be in the global namespace, so it stays outside the anonymous
// one.
BENCHMARK_MAIN();
