// Any bytes as a capture file (pcap, pcapng or gzip): opening, one scan, the
// index and re-reading every packet must end cleanly, within the ceilings.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pcap/index.hpp"
#include "pcap/reader.hpp"

using namespace corvane::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/corvane-fuzz-capture-" + std::to_string(::getpid());
    // One file for the whole run, gone when it ends.
    [[maybe_unused]] static const int removed_at_exit = std::atexit([] { ::unlink(path.c_str()); });
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto file = CaptureFile::open_with_limits(path, 1 << 22, 1 << 22);
    if (!file) {
        (void)file.error().message();
        return 0;
    }
    auto index = build(*file, IndexLimits{1000, 100, 100});
    if (!index) return 0;
    auto fetcher = file->fetcher(index->interfaces, index->sections);
    if (!fetcher) return 0;
    for (std::size_t i = 0; i < index->records.size(); ++i) {
        auto packet = fetcher->fetch(i + 1, index->records[i].offset);
        if (packet && packet->caplen != index->records[i].caplen) std::abort();
    }
    (void)index->top_talkers(10);
    for (const Flow& f : index->flows) (void)f.key.render();
    return 0;
}
