// corvane-pcap-dump FILE: one JSON line per packet as the detail view sees it,
// then the scan's summary. corvane-pcap-dump --index FILE: index only, and
// print the count, the time taken and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/json.hpp"
#include "pcap/dissect.hpp"
#include "pcap/index.hpp"
#include "pcap/reader.hpp"

using namespace corvane;
using namespace corvane::pcap;

namespace {

Json layers_json(const Dissection& d) {
    // Starts as an explicit array so that a packet without layers prints [] and not null.
    Json layers = Json::array();
    for (const Layer& layer : d.layers) {
        Json fields = Json::array();
        for (const Field& f : layer.fields)
            fields.push_back({{"name", f.name}, {"label", f.label}, {"value", f.value.render()}});
        layers.push_back({{"protocol", proto_name(layer.proto)}, {"label", layer.label}, {"fields", fields}});
    }
    return layers;
}

// Failing to start the scan gives status 1 and prints nothing on stdout. A scan that stops early
// still gives 0; the closing line's fields tell it apart.
int dump(const CaptureFile& file) {
    auto scanner = Scanner::create(file.path, file.format);
    if (!scanner) {
        std::cerr << scanner.error().message() << "\n";
        return 1;
    }
    std::uint64_t packets = 0;
    const ScanSummary summary = scanner->for_each([&](const Packet& p) {
        const Dissection d = dissect(p, true);
        Json line{{"number", p.number}, {"ts_us", signed_time(p.timestamp_us)},
                  {"caplen", p.caplen}, {"origlen", p.origlen},
                  {"info", d.info},     {"layers", layers_json(d)}};
        // Text taken from packets may not be valid UTF-8. The replace handler puts U+FFFD in place
        // of bad bytes, where the default one would throw and end the dump midway.
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        ++packets;
        return false;
    });
    Json end{{"packets", packets},
             {"end_offset", summary.end_offset},
             {"truncated", summary.truncated},
             {"corrupt", summary.corrupt}};
    std::cout << end.dump() << "\n";
    return 0;
}

int index_only(const CaptureFile& file) {
    const auto start = std::chrono::steady_clock::now();
    auto index = build(file, IndexLimits{});
    if (!index) {
        std::cerr << index.error().message() << "\n";
        return 1;
    }
    // Taken before the JSON work, so the figure covers build alone.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak of the whole process so far, opening the file included, and Linux
    // gives it in kilobytes.
    Json out{{"packets", index->records.size()}, {"seconds", seconds}, {"peak_rss_kb", usage.ru_maxrss}};
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The flag counts only when a file follows it: a lone --index is opened as a file name.
    const bool index = argc == 3 && std::string_view(argv[1]) == "--index";
    if (argc != 2 && !index) {
        std::cerr << "usage: corvane-pcap-dump [--index] FILE\n";
        return 2;
    }
    // The result must outlive dump or index_only, because for a gzip input it owns the temporary
    // copy they read.
    auto file = CaptureFile::open(argv[argc - 1]);
    if (!file) {
        std::cerr << file.error().message() << "\n";
        return 1;
    }
    // Has to come before the first output on the standard streams; until here only paths that
    // return have written.
    std::ios::sync_with_stdio(false);
    return index ? index_only(*file) : dump(*file);
}
