// Any bytes into the inventory loader and the IPC record readers: a clear
// error or a record, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/inventory/ipc.hpp"
#include "core/inventory/loader.hpp"

using namespace corvane::core::inventory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto file = load_from_bytes(bytes, "<fuzz>"); !file) (void)file.error().message();

    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded()) return 0;
    // What the reader of the plain shape takes, the tree's reader reads the same.
    if (const auto plain = DeviceInput::read_plain_json(bytes)) {
        const auto tree = DeviceInput::read_json(json);
        if (!tree || *tree != *plain) std::abort();
    } else {
        (void)DeviceInput::read_json(json);
    }
    (void)BulkDeviceUpdate::read_json(json);
    (void)AuthProfile::read_json(json);
    (void)SecretRef::read_json(json);
    return 0;
}
