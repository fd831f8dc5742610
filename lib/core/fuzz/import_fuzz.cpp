// Any bytes into one import reader (chosen at build time), through the byte
// decoding and the preview: an ImportError or a preview, never a crash, and
// no stack overflow however deeply the XML nests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/import/preview.hpp"

using namespace corvane::core::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if CORVANE_IMPORT_READER < 0
    const auto text = decode_import_bytes(bytes);
    (void)sanitize_id(text, text);
#else
    auto preview = build_preview(static_cast<ImportSource>(CORVANE_IMPORT_READER), bytes);
    if (preview)
        (void)preview->json_text();
    else
        (void)preview.error().message();
#endif
    return 0;
}
