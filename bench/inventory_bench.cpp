// Inventory loading, editing and listing, the scrollback ring and the line
// diff, each against the plain way of doing the same work. The inventory
// figures end the run in a table beside their targets.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/app_state.hpp"
#include "app/inventory_commands.hpp"
#include "app/ipc/dispatch.hpp"
#include "core/diff.hpp"
#include "core/inventory/ipc.hpp"
#include "core/inventory/live.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/mutator.hpp"
#include "core/scrollback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane::core;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ---- inventory ----

// 20,000 devices over 20 profiles, a quarter behind a jump host, with tags,
// groups and the odd optional key, as a large real inventory looks.
std::string generated_inventory(std::size_t devices) {
    std::string out = "groups = [\"dc1\", \"dc1/core\", \"dc2\"]\n\n";
    for (int p = 0; p < 20; ++p)
        out += fmt::format(
            "[auth.profile{}]\nusername = \"netops\"\nsecret = {{ backend = \"keyring\", key = "
            "\"profile{}\" }}\n\n",
            p, p);
    for (std::size_t i = 0; i < devices; ++i) {
        out += fmt::format("[[device]]\nid = \"dev-{:05}\"\nhost = \"10.{}.{}.{}\"\nvendor = \"{}\"\n", i,
                           i / 65536, (i / 256) % 256, i % 256,
                           i % 3 == 0   ? "junos"
                           : i % 3 == 1 ? "cisco_ios_xe"
                                        : "arista_eos");
        out += fmt::format("group = \"dc{}/rack{}\"\ntags = [\"prod\", \"row-{}\"]\nauth = \"profile{}\"\n",
                           i % 2 + 1, i % 40, i % 12, i % 20);
        if (i % 4 == 1) out += fmt::format("jump_via = \"dev-{:05}\"\n", i - 1);
        if (i % 10 == 0) out += "port = 2222\nsyntax_highlighting = true\n";
        out += '\n';
    }
    return out;
}

// The 20,000-device file, written once per process and shared by the
// benchmarks below so that each measures the identical text.
const fs::path& inventory_file() {
    static ScratchDir dir;
    static const fs::path path = [] {
        const fs::path p = dir.path() / "corvane.toml";
        write(p, generated_inventory(20000));
        return p;
    }();
    return path;
}

// What every inventory figure is read against: toml++ parsing the same bytes
// (read from the file like the load reads it).
void BM_TomlppParseInventory20kDevices(benchmark::State& state) {
    const fs::path& path = inventory_file();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            auto table = toml::parse(text);
            benchmark::DoNotOptimize(table);
        } catch (const toml::parse_error& e) {
            state.SkipWithError(std::string(e.description()).c_str());
            break;
        }
    }
}
BENCHMARK(BM_TomlppParseInventory20kDevices)->Unit(benchmark::kMillisecond);

void BM_LoadInventory20kDevices(benchmark::State& state) {
    const fs::path& path = inventory_file();
    for (auto _ : state) {
        auto file = inventory::load(path);
        if (!file) state.SkipWithError(file.error().message().c_str());
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_LoadInventory20kDevices)->Unit(benchmark::kMillisecond);

// The line scan alone, the step that runs over every byte seven times.
void BM_PrescanInventory20kDevices(benchmark::State& state) {
    const std::string text = generated_inventory(20000);
    for (auto _ : state) benchmark::DoNotOptimize(inventory::prescan_inline_secrets(text, "f"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrescanInventory20kDevices)->Unit(benchmark::kMillisecond);

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

// The device both edit benchmarks update, in the file as dev-10000; each round
// changes its tags.
inventory::Device edited_device() {
    inventory::Device device;
    device.id = "dev-10000";
    device.host = "10.0.39.16";
    device.vendor = inventory::Vendor::from_tag("junos");
    device.auth = "profile0";
    return device;
}

// One in-app edit of a 20,000-device inventory, the whole frame the
// application runs: the changed-file check, snapshot, update one device in
// the middle, render, re-validation, the file write. The first edit of a run
// also starts the blocking pool and renders the text a failed edit is put
// back from; that one is made before timing. Each repetition times a few
// edits, and the table reads the median repetition: the file write's fsync
// competes with every other build on the disk, and one stalled flush would
// otherwise stand for the whole run.
void BM_EditInventory20kDevices(benchmark::State& state) {
    ScratchDir dir;
    const auto path = dir.path() / "corvane.toml";
    fs::copy_file(inventory_file(), path);
    auto loaded = inventory::load_inventory(path);
    if (!loaded.state.is_ready()) {
        state.SkipWithError(std::string(loaded.state.error()).c_str());
        return;
    }
    inventory::LiveInventory live(path, std::move(loaded.state), std::move(loaded.stamp));
    asio::io_context io;
    inventory::Device device = edited_device();
    int round = 0;
    const auto edit = [&] {
        device.tags = {fmt::format("round-{}", ++round)};
        return run_on(io, live.with_writable_doc([&](corvane::toml_edit::Document& d) {
            return inventory::mutator::update_device(d, "dev-10000", device);
        }));
    };
    if (auto first = edit(); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (auto result = edit(); !result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_EditInventory20kDevices)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The edit without the file: update one device, render, re-validate what
// changed against the records before it, keep the new records.
void BM_EditInMemory20kDevices(benchmark::State& state) {
    auto loaded = inventory::load_inventory(inventory_file());
    if (!loaded.state.is_ready()) {
        state.SkipWithError(std::string(loaded.state.error()).c_str());
        return;
    }
    auto& document = *loaded.state.document();
    inventory::InventoryFile records = *loaded.state.file();
    std::string text = document.render();
    inventory::Device device = edited_device();
    int round = 0;
    for (auto _ : state) {
        device.tags = {fmt::format("round-{}", ++round)};
        {
            inventory::mutator::RevalidationScope scope(document, records, text);
            if (auto r = inventory::mutator::update_device(document, "dev-10000", device); !r) {
                state.SkipWithError(r.error().message().c_str());
                break;
            }
        }
        auto kept = inventory::mutator::take_revalidated();
        records = std::move(kept->file);
        text = std::move(kept->text);
    }
}
BENCHMARK(BM_EditInMemory20kDevices)->Unit(benchmark::kMillisecond);

// The edit's floor: the atomic replace of the same text (temporary file,
// fsync, rename, folder fsync), which depends on the disk more than on us.
void BM_WriteInventory20kDevices(benchmark::State& state) {
    ScratchDir dir;
    const auto path = dir.path() / "corvane.toml";
    std::ifstream in(inventory_file(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state)
        if (auto written = inventory::write_inventory_file(path, text); !written)
            state.SkipWithError(written.error().message().c_str());
}
BENCHMARK(BM_WriteInventory20kDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

// list_devices of 20,000 devices in the core: the rows built from the live
// inventory under its read lock, and the reply's JSON text.
void BM_ListDevices20kDevices(benchmark::State& state) {
    auto loaded = inventory::load_inventory(inventory_file());
    inventory::LiveInventory live(inventory_file(), std::move(loaded.state), std::move(loaded.stamp));
    asio::io_context io;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto rows = run_on(io, live.with_read([](const inventory::InventoryState& s) {
            std::vector<inventory::DeviceMeta> out;
            if (!s.is_ready()) return out;
            out.reserve(s.file()->device.size());
            for (const auto& d : s.file()->device) out.push_back(inventory::DeviceMeta::from(d));
            return out;
        }));
        if (state.range(0) == 1) {
            bytes = corvane::Json(rows).dump().size();
        } else {
            bytes = rows.size();
            benchmark::DoNotOptimize(rows);
        }
    }
    state.counters[state.range(0) == 1 ? "reply_bytes" : "rows"] = static_cast<double>(bytes);
}
// 0: the rows the command returns; 1: with the reply's JSON text.
BENCHMARK(BM_ListDevices20kDevices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// list_devices as the headless driver serves it: the request line parsed,
// the call through the command table and the dispatcher on the runtime, to
// the reply line ready to print. 0: the reply built as a JSON tree and dumped,
// as for a sink that takes no text; 1: the rows written straight to text.
void BM_ListDevicesRequestToReplyLine20kDevices(benchmark::State& state) {
    namespace app = corvane::app;
    using corvane::Json;
    using corvane::JsonInput;
    auto loaded = inventory::load_inventory(inventory_file());
    if (!loaded.state.is_ready()) {
        state.SkipWithError(std::string(loaded.state.error()).c_str());
        return;
    }
    auto app_state = std::make_shared<app::AppState>();
    app_state->inventory = std::make_shared<inventory::LiveInventory>(
        inventory_file(), std::move(loaded.state), std::move(loaded.stamp));
    std::vector<app::Command> commands;
    app::add_inventory_commands(commands);
    const app::CommandTable table(std::move(commands));
    corvane::rt::Runtime runtime(2, 2);
    struct NoEvents final : app::EventSink {
        void emit(std::string_view, const Json&) override {}
    } events;
    app::AppHandle handle(events, [](int) {});
    app::StateRegistry states;
    states.manage(app_state);
    const app::Dispatcher dispatcher(table, {&states, &handle, &runtime});

    const auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    const bool text = state.range(0) == 1;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const JsonInput request = JsonInput::parse(R"({"id":1,"cmd":"list_devices","args":{}})");
        const Json id = Json(request["id"]);
        std::promise<std::string> line;
        auto ready = line.get_future();
        app::IpcCall call;
        call.cmd = request["cmd"].get<std::string>();
        call.args = request["args"];
        auto tree = [&](app::IpcResult r) {
            if (!r) return line.set_value(r.error());
            line.set_value(R"({"id":)" + dump(id) + R"(,"ok":)" + dump(*r) + "}");
        };
        auto as_text = [&](std::string json) {
            std::string out;
            out.reserve(json.size() + 16);
            out += R"({"id":)";
            out += dump(id);
            out += R"(,"ok":)";
            out += json;
            out += '}';
            line.set_value(std::move(out));
        };
        call.responder = text ? app::Responder(tree, as_text) : app::Responder(tree);
        dispatcher.invoke_handler(std::move(call));
        bytes = ready.get().size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// The work runs on the runtime's threads: its CPU column is the whole
// process's, the core time the target is about. A single timed call is
// mostly the allocator's first growth to 7 MB replies: time repeated calls.
BENCHMARK(BM_ListDevicesRequestToReplyLine20kDevices)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// ---- scrollback ring ----

// 4 KiB of terminal output: 80-column lines.
std::string output_chunk() {
    std::string chunk;
    while (chunk.size() < 4096)
        chunk += "GigabitEthernet0/0/12      up      up      uplink to core-sw-01 vlan 100    \r\n";
    chunk.resize(4096);
    return chunk;
}

void BM_RingPush4KiBIntoFullRing(benchmark::State& state) {
    ScrollbackRing ring(ScrollbackRing::session_max_lines, ScrollbackRing::session_max_bytes);
    const std::string chunk = output_chunk();
    while (ring.len_bytes() < ring.max_bytes() && ring.line_count() < ring.max_lines()) ring.push(chunk);
    for (auto _ : state) ring.push(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_RingPush4KiBIntoFullRing);

// The plain model: a deque of lines, the last one unfinished, trimmed by
// whole lines (a byte-exact trim would also cut into the first line).
class LineDequeModel {
public:
    LineDequeModel(std::size_t max_lines, std::size_t max_bytes)
        : m_max_lines(max_lines), m_max_bytes(max_bytes) {}
    void push(std::string_view chunk) {
        if (m_lines.empty()) m_lines.emplace_back();
        std::size_t start = 0;
        while (start < chunk.size()) {
            const auto nl = chunk.find('\n', start);
            const auto end = nl == std::string_view::npos ? chunk.size() : nl + 1;
            m_lines.back().append(chunk.substr(start, end - start));
            if (nl != std::string_view::npos) m_lines.emplace_back();
            start = end;
        }
        m_bytes += chunk.size();
        while (m_lines.size() > m_max_lines + 1 || m_bytes > m_max_bytes) {
            m_bytes -= m_lines.front().size();
            m_lines.pop_front();
        }
    }
    std::size_t bytes() const { return m_bytes; }

private:
    std::size_t m_max_lines, m_max_bytes, m_bytes = 0;
    std::deque<std::string> m_lines;
};

void BM_DequeOfLinesPush4KiBIntoFullRing(benchmark::State& state) {
    LineDequeModel model(ScrollbackRing::session_max_lines, ScrollbackRing::session_max_bytes);
    const std::string chunk = output_chunk();
    for (int i = 0; i < 2000; ++i) model.push(chunk);
    for (auto _ : state) model.push(chunk);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_DequeOfLinesPush4KiBIntoFullRing);

// The rule taken literally: a deque of bytes trimmed one byte at a time.
void BM_DequeOfBytesPush4KiBIntoFullRing(benchmark::State& state) {
    std::deque<char> bytes;
    std::size_t lines = 0;
    const std::string chunk = output_chunk();
    auto push = [&] {
        for (char c : chunk) {
            bytes.push_back(c);
            lines += c == '\n';
        }
        while (bytes.size() > ScrollbackRing::session_max_bytes ||
               (lines > ScrollbackRing::session_max_lines && !bytes.empty())) {
            lines -= bytes.front() == '\n';
            bytes.pop_front();
        }
    };
    for (int i = 0; i < 2000; ++i) push();
    for (auto _ : state) push();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_DequeOfBytesPush4KiBIntoFullRing);

// ---- line diff ----

// A 10,000-line configuration and a revision of it: `changed` of every 1000
// lines edited, plus inserted and removed blocks; or, with changed = 1000, an
// unrelated text.
std::pair<std::string, std::string> diff_texts(int changed) {
    std::mt19937 rng(42);
    std::string a, b;
    for (int i = 0; i < 10000; ++i) {
        const std::string line = i % 5 == 0
                                     ? fmt::format("interface GigabitEthernet0/{}/{}", i / 500, i % 500)
                                     : fmt::format(" description link {} vlan {}", i, 100 + i % 50);
        a += line + "\n";
        const int roll = static_cast<int>(rng() % 1000);
        if (changed == 1000) {
            b += fmt::format(" other text {}\n", rng());
        } else if (roll < changed) {
            b += line + " shutdown\n";
        } else if (roll < changed + 3) {
            b += " ! added\n" + line + "\n";
        } else if (roll >= changed + 3 && roll < changed + 6) {
            // removed
        } else {
            b += line + "\n";
        }
    }
    return {a, b};
}

void BM_DiffLines10k(benchmark::State& state) {
    const auto [a, b] = diff_texts(static_cast<int>(state.range(0)));
    std::uint64_t changed = 0;
    for (auto _ : state) {
        auto r = diff_lines(a, b);
        changed = r.added + r.removed;
        benchmark::DoNotOptimize(r);
    }
    state.counters["changed_lines"] = static_cast<double>(changed);
}
BENCHMARK(BM_DiffLines10k)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// GNU diff on the same texts, written to files once; each iteration is one
// `diff` process, so its start-up cost is included.
void BM_GnuDiff10k(benchmark::State& state) {
    const auto [a, b] = diff_texts(static_cast<int>(state.range(0)));
    ScratchDir dir;
    const std::string old_path = (dir.path() / "old.txt").string();
    const std::string new_path = (dir.path() / "new.txt").string();
    write(old_path, a);
    write(new_path, b);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        char arg0[] = "diff";
        std::vector<char*> argv{arg0, const_cast<char*>(old_path.c_str()),
                                const_cast<char*>(new_path.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("GNU diff not found");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_GnuDiff10k)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of starting a process at all, to read the GNU figures against.
void BM_SpawnTrue(benchmark::State& state) {
    for (auto _ : state) {
        char arg0[] = "true";
        char* argv[] = {arg0, nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("true not found");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the inventory figures of the run for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // The median when the run repeats, else the one figure; real and CPU time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const double to_ms = run.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            const Figure figure{run.GetAdjustedRealTime() * to_ms, run.GetAdjustedCPUTime() * to_ms};
            if (run.aggregate_name == "median")
                m_median[name] = figure;
            else if (run.aggregate_name.empty())
                m_single[name] = figure;
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

    // The targets beside the figures, each against toml++ parsing the same
    // file in the same run (on a shared machine only that ratio is steady).
    void print_table() const {
        const auto tomlpp = figure("BM_TomlppParseInventory20kDevices");
        if (!tomlpp) return;
        std::printf(
            "\n20,000-device inventory, same file, same run   real ms   cpu ms   target         met  x "
            "toml++\n");
        std::printf("  toml++ parse                              %8.1f %8.1f\n", tomlpp->real, tomlpp->cpu);
        // A target on core time is judged by the CPU column (marked "cpu").
        const auto line = [&](const char* label, const std::string& name, bool relative, double target,
                              bool core_time = false) {
            const auto f = figure(name);
            if (!f) return;
            const double limit = relative ? target * tomlpp->real : target;
            const double judged = core_time ? f->cpu : f->real;
            std::printf("  %-40s %8.1f %8.1f   %s %6.1f ms  %-4s %5.2f%s\n", label, f->real, f->cpu,
                        relative ? "<=" : "< ", limit,
                        (relative ? judged <= limit : judged < limit) ? "yes" : "NO",
                        judged / (core_time ? tomlpp->cpu : tomlpp->real), core_time ? " cpu" : "");
        };
        line("load", "BM_LoadInventory20kDevices", true, 0.5);
        line("one edit (frame, file write included)", "BM_EditInventory20kDevices", false, 50.0);
        line("  of which the edit in memory", "BM_EditInMemory20kDevices", false, 50.0);
        line("  of which the file write alone", "BM_WriteInventory20kDevices", false, 50.0);
        line("list_devices: request to reply line", "BM_ListDevicesRequestToReplyLine20kDevices/1", false,
             50.0, true);
        line("  of which the command's rows", "BM_ListDevices20kDevices/0", false, 50.0, true);
        line("  the reply as a JSON tree instead", "BM_ListDevicesRequestToReplyLine20kDevices/0", false,
             50.0, true);
    }

private:
    struct Figure {
        double real;
        double cpu;
    };
    std::optional<Figure> figure(const std::string& name) const {
        if (auto it = m_median.find(name); it != m_median.end()) return it->second;
        if (auto it = m_single.find(name); it != m_single.end()) return it->second;
        return std::nullopt;
    }
    std::map<std::string, Figure> m_median;
    std::map<std::string, Figure> m_single;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
