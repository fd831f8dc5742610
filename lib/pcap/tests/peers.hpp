#pragma once

// The real readers the tests compare against: tshark, capinfos and our own
// dump tool, each run on a file the test wrote.

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_builder.hpp"

namespace corvane::pcap::testing {

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// tshark's values of `fields` for every packet, one row per packet.
inline std::vector<std::vector<std::string>> tshark_fields(const std::filesystem::path& file,
                                                           const std::vector<std::string>& fields,
                                                           const std::string& extra = "") {
    std::string cmd = "tshark -n -o tcp.relative_sequence_numbers:FALSE -o tcp.desegment_tcp_streams:FALSE " +
                      extra + " -r " + quoted(file) + " -T fields -E separator=/t -E occurrence=f";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    const RunResult r = run(cmd);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// corvane-pcap-dump's lines: one per packet, then the summary.
inline std::vector<nlohmann::json> dump_lines(const std::filesystem::path& file) {
    const RunResult r = run(std::string(CORVANE_PCAP_DUMP) + " " + quoted(file) + " 2>&1");
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

}  // namespace corvane::pcap::testing
