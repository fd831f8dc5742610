// Parse + render of a 4 MiB document against toml++'s parse of the same
// text, and the cost of one edit of a 10 000-device inventory.
//
// Each benchmark runs its work once untimed first: on a shared virtual
// machine first-touch page faults of freshly mapped memory otherwise make
// the result depend on what ran before.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <string>

#include "toml_edit/document.hpp"

namespace {

using namespace corvane::toml_edit;

std::string device_text(int i) {
    return fmt::format(
        "{}[[device]]\nid      = \"dev-{:05}\"   # rack {}\nhost    = \"10.{}.{}.{}\"\nport    = {}\nvendor  "
        "= '{}'\n"
        "group   = \"site-{}/rack-{}\"\ntags    = [ \"t{}\", \"lab\",\n            \"x\" ]\nauth    = "
        "\"office\"\n"
        "secret  = {{ backend = \"keyring\", key = \"k{}\" }}\nnotes   = \"\"\"\nline one \\u00e9\nline "
        "two\"\"\"\n"
        "seen    = 2024-05-{:02}T10:{:02}:00Z\nratio   = {}.5e-3\n\n",
        i % 50 == 0 ? "# --- a comment paragraph ---\n" : "", i, i % 7, i / 65536, (i / 256) % 256, i % 256,
        22 + i % 3, i % 2 ? "junos" : "nxos", i / 100, i % 7, i % 5, i, 1 + i % 28, i % 60, i);
}

std::string inventory(std::size_t min_bytes, int* count = nullptr) {
    std::string s = "# Generated\ngroups = [\"a\", \"b\"]\n\n[auth.office]\nusername = \"u\"\n\n";
    int i = 0;
    while (s.size() < min_bytes) s += device_text(i++);
    if (count) *count = i;
    return s;
}

const std::string& four_mib() {
    static const std::string text = inventory(4u << 20);
    return text;
}

void BM_TomlEditParseAndRender(benchmark::State& state) {
    const std::string& text = four_mib();
    (void)Document::parse(text)->render();
    for (auto _ : state) {
        auto doc = Document::parse(text);
        if (!doc) std::abort();
        std::string out = doc->render();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlEditParseAndRender)->Unit(benchmark::kMillisecond);

void BM_TomlppParse(benchmark::State& state) {
    const std::string& text = four_mib();
    (void)toml::parse(text);
    for (auto _ : state) {
        toml::table t = toml::parse(text);
        benchmark::DoNotOptimize(&t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlppParse)->Unit(benchmark::kMillisecond);

void BM_TomlEditParse(benchmark::State& state) {
    const std::string& text = four_mib();
    (void)Document::parse(text);
    for (auto _ : state) {
        auto doc = Document::parse(text);
        benchmark::DoNotOptimize(&doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlEditParse)->Unit(benchmark::kMillisecond);

void BM_TomlEditRender(benchmark::State& state) {
    const std::string& text = four_mib();
    const auto doc = Document::parse(text);
    for (auto _ : state) {
        std::string out = doc->render();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlEditRender)->Unit(benchmark::kMillisecond);

// One in-app edit of a 10 000-device inventory as the editor does it: a
// snapshot copy, one change, and the rendering of the whole text.
void BM_TomlEditSnapshotEditRender10k(benchmark::State& state) {
    int count = 0;
    std::string text = "[auth.office]\nusername = \"u\"\n\n";
    for (count = 0; count < 10'000; ++count) text += device_text(count);
    auto doc = Document::parse(text);
    { Document warm = *doc; }
    int n = 0;
    for (auto _ : state) {
        Document snapshot = *doc;
        auto devices = *doc->root().get("device")->as_array_of_tables();
        (void)devices.at(static_cast<std::size_t>(n++ % 10'000))->set("host", "192.0.2.1");
        std::string out = doc->render();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(&snapshot);
    }
}
BENCHMARK(BM_TomlEditSnapshotEditRender10k)->Unit(benchmark::kMillisecond);

// Appending entries one after another (the import of many devices).
void BM_TomlEditAppendDevice10k(benchmark::State& state) {
    int count = 0;
    std::string text = "[auth.office]\nusername = \"u\"\n\n";
    for (count = 0; count < 10'000; ++count) text += device_text(count);
    auto doc = Document::parse(text);
    auto devices = *doc->root().get("device")->as_array_of_tables();
    const Table device{{"id", "new"}, {"host", "192.0.2.1"}, {"vendor", "linux"}, {"auth", "office"}};
    for (auto _ : state) {
        auto r = devices.push_back(device);
        benchmark::DoNotOptimize(&r);
    }
}
BENCHMARK(BM_TomlEditAppendDevice10k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
