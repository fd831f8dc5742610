// Any bytes as one NetBox device-list page, then the diff against a small
// inventory and the reply text: records or a refused page, never a crash,
// however deeply the page nests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/import/netbox.hpp"

using namespace corvane::core;
using namespace corvane::core::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    NetBoxPageReader reader;
    (void)reader.add_page_text(bytes);
    auto parsed = std::move(reader).take();
    inventory::Device linked;
    linked.id = "core-sw1";
    linked.host = "10.0.0.1";
    linked.netbox_id = "1";
    auto result = diff({linked}, parsed.devices);
    NetBoxSyncPreview preview;
    preview.new_devices = unique_candidates(std::move(result.new_devices), {"core-sw1"});
    preview.changed = std::move(result.changed);
    preview.stale = std::move(result.stale);
    preview.warnings = std::move(parsed.warnings);
    (void)preview.json_text();
    return 0;
}
