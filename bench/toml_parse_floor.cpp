// The floor for the driver's start-up: toml++ parsing the same inventory file,
// nothing else. Prints the median of RUNS parses in milliseconds.
//   toml-parse-floor FILE [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <toml++/toml.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: toml-parse-floor FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const auto table = toml::parse_file(argv[1]);
            if (table.empty()) return 1;
        } catch (const toml::parse_error& e) {
            std::fprintf(stderr, "toml-parse-floor: %s\n", e.what());
            return 1;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f\n", ms[ms.size() / 2]);
    return 0;
}
