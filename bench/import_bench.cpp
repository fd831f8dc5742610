// The CSV import preview of the largest table a preview takes (as many rows
// as the inventory could hold, about 5.6 MiB), in process from the file to
// the preview record, against Python's csv.reader over the same
// file in the same run (the floor the figure is judged by): at most 1.0x.
// One run of each, judged on CPU time; the wall times are printed beside it,
// so a busy machine shows as wall time well above CPU time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/import/preview.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::core;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rows shaped like an export, as many as a preview takes: quoted fields now and then, every column used.
void write_csv(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "name,host,port,username,vendor,group,key_path\n";
    std::uint64_t written = 46;
    for (std::uint64_t i = 0; i < import::max_preview_rows; ++i) {
        const auto row =
            fmt::format("sw-{0:07},10.{1}.{2}.{3},{4},netops,arista_eos,\"dc{1}/row, {2}\",/keys/id_{5}\n", i,
                        (i >> 16) & 255, (i >> 8) & 255, i & 255, 22 + i % 3, i % 7);
        if (written + row.size() > bytes) break;
        out << row;
        written += row.size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A smaller file for profiling: the size in MiB as the first argument.
    const std::uint64_t size =
        argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : import::max_import_file_bytes;
    const fs::path dir = fs::temp_directory_path() / fmt::format("corvane-import-bench-{}", ::getpid());
    fs::create_directories(dir);
    const auto csv = dir / "hosts.csv";
    write_csv(csv, size);
    const auto script = dir / "reader.py";
    std::ofstream(script) << "import csv, io, sys\n"
                             "data = open(sys.argv[1], 'rb').read()\n"
                             "text = data.decode('utf-8-sig')\n"
                             "rows = 0\n"
                             "for r in csv.reader(io.StringIO(text, newline='')):\n"
                             "    rows += 1\n"
                             "print(rows)\n";

    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    auto bytes = read_bounded(csv, import::max_import_file_bytes);
    auto preview = bytes ? import::build_preview(import::ImportSource::csv, *bytes)
                         : std::unexpected(import::ImportError::csv("unreadable"));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (!preview) {
        std::fprintf(stderr, "preview failed: %s\n", preview.error().message().c_str());
        return 1;
    }
    benchmark::DoNotOptimize(preview->rows.data());

    const double child0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t1 = std::chrono::steady_clock::now();
    const auto command = fmt::format("python3 '{}' '{}' >/dev/null", script.string(), csv.string());
    const int status = std::system(command.c_str());
    const double python = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    const double python_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
    fs::remove_all(dir);
    if (status != 0) {
        std::fprintf(stderr, "python3 csv.reader failed\n");
        return 1;
    }

    // Judged on CPU time: on a shared machine the wall clock also counts the
    // time both programs waited for a core.
    const double ratio = ours_cpu / python_cpu;
    std::printf("import preview, %llu MiB CSV (%zu rows): %.3f s wall, %.3f s CPU\n",
                static_cast<unsigned long long>(size >> 20), preview->rows.size(), ours, ours_cpu);
    std::printf("python3 csv.reader, same file:          %.3f s wall, %.3f s CPU\n", python, python_cpu);
    std::printf("CPU ratio %.2fx, wall ratio %.2fx (target at most 1.0x): %s\n", ratio, ours / python,
                ratio <= 1.0 ? "met" : "NOT MET");
    return 0;
}
