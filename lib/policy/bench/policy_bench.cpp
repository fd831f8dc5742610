// Decisions of the shipped policies on a mixed command list: plain shows,
// abbreviations, pipes, refused writes, Unicode spacing. The gate sits on the
// path of every proposed command; the target is under 10 µs a decision.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "policy/engine.hpp"

namespace {

using namespace corvane::policy;

// The policies are read from disk once, on the first call, and the const engine is then shared by
// all benchmark threads; C++ makes the initialisation of a local static thread-safe. A failed load
// aborts, so no figures are reported without policies.
const PolicyEngine& engine() {
    static const PolicyEngine e = [] {
        auto loaded = PolicyEngine::load_from_dir(std::filesystem::path(CORVANE_SOURCE_DIR) / "policies");
        if (!loaded) std::abort();
        return std::move(*loaded);
    }();
    return e;
}

// The ten Cisco-style commands are repeated for three vendors; with 5 for junos and 4 for linux
// the list has 39 entries.
const std::vector<std::pair<Vendor, std::string>>& commands() {
    static const std::vector<std::pair<Vendor, std::string>> list = [] {
        std::vector<std::pair<Vendor, std::string>> out;
        const char* cisco[] = {"show version",
                               "sh ip int br",
                               "show running-config | include hostname",
                               "show ip bgp summary | count",
                               "configure terminal",
                               "copy run start",
                               "show run | tee flash:x",
                               "show\u00a0ip\u3000route vrf all",
                               "SHOW INTERFACES STATUS | EXCLUDE notconnect",
                               "ping 10.0.0.1"};
        const char* junos[] = {"show route summary", "show configuration | display set | match interfaces",
                               "request system reboot", "start shell", "show log messages | last 50"};
        const char* linux[] = {"ip -br addr", "ps -ef | grep sshd", "cat /etc/hosts; rm -rf /", "uname -a"};
        for (const char* tag : {"cisco_ios", "nxos", "arista_eos"})
            for (const char* c : cisco) out.emplace_back(Vendor::from_tag(tag), c);
        for (const char* c : junos) out.emplace_back(Vendor::from_tag("junos"), c);
        for (const char* c : linux) out.emplace_back(Vendor::from_tag("linux"), c);
        return out;
    }();
    return list;
}

void BM_EvaluateMixed(benchmark::State& state) {
    // Both are fetched before the timed loop, so loading the policies is not counted as part of a
    // decision.
    const PolicyEngine& e = engine();
    const auto& list = commands();
    // Each thread runs the whole function with its own counter, so the threads share no mutable
    // state here.
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [vendor, command] = list[i++ % list.size()];
        benchmark::DoNotOptimize(e.evaluate(vendor, command));
    }
    // One iteration is one decision, so the reported items per second are decisions per second.
    state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2 and 4 threads.
BENCHMARK(BM_EvaluateMixed)->ThreadRange(1, 4);

// The non-ASCII input forces the slower path through ICU: two kinds of wide space, and an e with a
// combining accent that has to be composed. The result is "show ip route vrf café".
void BM_CanonicalizeUnicode(benchmark::State& state) {
    const AliasMap aliases{{"sh", "show"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(canonicalize("  SH\u00a0Ip\u3000Route  Vrf Caf\u0065\u0301 ", aliases));
}
BENCHMARK(BM_CanonicalizeUnicode);

}  // namespace

BENCHMARK_MAIN();
