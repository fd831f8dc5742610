#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/ndjson.hpp"

// The first byte picks a piece size, so that lines split across pieces are
// exercised; a small limit reaches the over-long line check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = data[0] % 16 + 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    corvane::http::NdjsonReader reader(512);
    for (std::size_t at = 0; at < text.size(); at += step) reader.push(text.substr(at, step));
    reader.finish();
    while (auto line = reader.next()) {
        if (*line && ((*line)->size() > 512 || (*line)->find('\n') != std::string::npos)) __builtin_trap();
    }
    return 0;
}
