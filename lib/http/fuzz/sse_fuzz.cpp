#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sse.hpp"

// The first byte picks a piece size, so that framing across piece boundaries
// is exercised; small limits reach the size checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = data[0] % 16 + 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    corvane::http::SseReader reader(256, 1024);
    for (std::size_t at = 0; at < text.size(); at += step)
        if (!reader.push(text.substr(at, step))) break;
    (void)reader.finish();
    while (auto event = reader.next()) {
        if (event->data.size() > 1024) __builtin_trap();
    }
    return 0;
}
