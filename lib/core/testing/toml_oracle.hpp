#pragma once

// toml++, the reference TOML reader the tests and fuzz targets hold our own
// reader to; the product reads TOML through toml_edit only.

#include <deque>
#include <expected>
#include <string_view>

#include <toml++/toml.h>

#include "core/inventory/record_reader.hpp"
#include "core/inventory/types.hpp"

namespace corvane::core::inventory::oracle {

// toml++'s parse: its own message (numbers it quotes are left out, control
// characters escaped) and position.
std::expected<toml::table, ReadError> parse_toml(std::string_view text);

// A toml++ tree as the record reader sees it. The tree must outlive this.
class TomlTree {
public:
    explicit TomlTree(const toml::node& root);
    // Out of line: its nodes' type is complete only there.
    ~TomlTree();
    TomlTree(const TomlTree&) = delete;
    TomlTree& operator=(const TomlTree&) = delete;

    records::ValueRef root() const;

private:
    class Node;
    const Node& add(const toml::node& node);
    std::deque<Node> m_nodes;
};

}  // namespace corvane::core::inventory::oracle

namespace corvane::core::inventory {

// The typed read of the whole inventory text through toml++: TOML syntax
// first (toml++'s message and position), then the records.
std::expected<InventoryFile, ReadError> read_inventory_text(std::string_view text);

}  // namespace corvane::core::inventory
