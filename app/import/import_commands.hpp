#pragma once

// Connection import and export: preview_import reads a file the user picked
// and proposes devices without writing anything; import_connections adds a
// batch of devices in one all-or-nothing inventory edit; export_connections
// writes the inventory's devices as CSV.

#include <expected>
#include <string>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "core/import/import.hpp"

namespace corvane::app::import {

// The `source` argument: the bare tag, or an object whose one key is the tag.
struct SourceArg {
    core::import::ImportSource value;

    static std::expected<SourceArg, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "ImportSource";
};

void add_import_commands(std::vector<Command>& commands);

}  // namespace corvane::app::import
