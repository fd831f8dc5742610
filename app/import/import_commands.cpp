#include "app/import/import_commands.hpp"

#include <fmt/format.h>
#include <unordered_set>

#include "app/app_state.hpp"
#include "app/ipc/json_reader.hpp"
#include "app/settings/bundle.hpp"
#include "core/export/connections_csv.hpp"
#include "core/file.hpp"
#include "core/import/preview.hpp"
#include "core/inventory/ipc.hpp"
#include "core/inventory/mutator.hpp"
#include "core/try.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::import {

namespace imp = core::import;
namespace inv = core::inventory;

namespace {

using State = std::shared_ptr<AppState>;

constexpr std::string_view source_choices =
    "one of `ssh_config`, `csv`, `secure_crt`, `mt_putty`, `moba_xterm`";

struct ImportSummary {
    std::uint64_t added = 0;
};
void to_json(Json& out, const ImportSummary& s) {
    out = Json{{"added", s.added}};
}

std::string read_failure(const std::string& path, const core::FileError& e) {
    if (e.step == core::FileStep::too_large)
        return fmt::format("file is too large to import ({} bytes; limit {})", e.size,
                           imp::max_import_file_bytes);
    // A named pipe or a device is refused before it is read; a folder keeps the
    // system's own "Is a directory".
    if (e.step == core::FileStep::not_regular && e.errc != std::errc::is_a_directory)
        return fmt::format("cannot read {}: not a regular file", path);
    return fmt::format("cannot read {}: {}", path, e.errc.message());
}

asio::awaitable<std::expected<imp::ImportPreview, std::string>> preview_import(State state, SourceArg source,
                                                                               std::string path) {
    // Reading, decoding and the reader run on the blocking pool: a 64 MiB file
    // keeps no runtime worker busy, and the inventory is not locked meanwhile.
    auto work = [source = source.value, path]() -> std::expected<imp::ImportPreview, std::string> {
        auto bytes = core::read_bounded(path, imp::max_import_file_bytes);
        if (!bytes) return std::unexpected(read_failure(path, bytes.error()));
        auto preview = imp::build_preview(source, *bytes);
        if (!preview) return std::unexpected(preview.error().message());
        return std::move(*preview);
    };
    CO_TRY(auto preview, co_await rt::spawn_blocking(std::move(work)));

    auto collect =
        [](const inv::InventoryState& s) -> std::expected<std::unordered_set<std::string>, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        std::unordered_set<std::string> ids;
        for (const auto& d : s.file()->device) ids.insert(d.id);
        return ids;
    };
    CO_TRY(auto existing, co_await state->inventory->with_read(std::move(collect)));
    imp::mark_collisions(preview,
                         [&existing](std::string_view id) { return existing.contains(std::string(id)); });
    co_return std::move(preview);
}

asio::awaitable<std::expected<ImportSummary, std::string>> import_connections(
    State state, std::vector<inv::DeviceInput> devices) {
    const std::uint64_t count = devices.size();
    // Converted before the write lock is taken.
    std::vector<inv::Device> records;
    records.reserve(devices.size());
    for (auto& input : devices) records.push_back(std::move(input).into_device());
    // Their megabytes are given back for the edit to use rather than held
    // until the reply.
    std::vector<inv::DeviceInput>().swap(devices);
    auto edit = [records = std::move(records)](toml_edit::Document& doc) {
        return inv::mutator::add_devices(doc, records);
    };
    CO_TRY_VOID(co_await state->inventory->with_writable_doc(std::move(edit)));
    co_return ImportSummary{count};
}

asio::awaitable<std::expected<settings::ExportConnectionsResult, std::string>> export_connections(
    State state, std::string destination) {
    struct Rendered {
        std::string text;
        std::uint64_t count = 0;
    };
    // Rendered under the read lock, written after it is released.
    auto render = [](const inv::InventoryState& s) -> std::expected<Rendered, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        auto text = core::exports::connections_to_csv(*s.file());
        if (!text) return std::unexpected(text.error().message());
        return Rendered{std::move(*text), s.file()->device.size()};
    };
    CO_TRY(auto rendered, co_await state->inventory->with_read(std::move(render)));
    const std::uint64_t size = rendered.text.size();
    CO_TRY_VOID(co_await settings::write_export_file(destination, std::move(rendered.text)));
    co_return settings::ExportConnectionsResult{size, std::move(destination), rendered.count};
}

}  // namespace

std::expected<SourceArg, std::string> SourceArg::read_json(const JsonInput& v) {
    const JsonInput* tag = &v;
    if (v.is_object()) {
        if (v.size() != 1) return std::unexpected(invalid_value(v, "a map with a single key"));
        const auto it = v.begin();
        if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
        const auto found = imp::source_from_tag(it.key());
        if (!found) return std::unexpected(fmt::format("unknown variant, expected {}", source_choices));
        return SourceArg{*found};
    }
    if (!tag->is_string()) return std::unexpected(invalid_type(v, "an ImportSource tag"));
    const auto found = imp::source_from_tag(tag->get_ref<const std::string&>());
    if (!found) return std::unexpected(fmt::format("unknown variant, expected {}", source_choices));
    return SourceArg{*found};
}

void add_import_commands(std::vector<Command>& c) {
    using S = std::string;
    constexpr auto A = Mode::async;
    const auto st = state<AppState>("state");
    c.push_back(command<A>("preview_import", &preview_import, st, arg<SourceArg>("source"), arg<S>("path")));
    c.push_back(command<A>("import_connections", &import_connections, st,
                           arg<std::vector<inv::DeviceInput>>("devices")));
    c.push_back(command<A>("export_connections", &export_connections, st, arg<S>("destination")));
}

}  // namespace corvane::app::import
