/*
 * Parses TOML with toml++ and presents the result as a tree of records::OtherNode, which the
 * inventory reader then walks. The tree copies no values: its nodes point into the parsed table,
 * so that table has to outlive it. A parse error comes back as a ReadError with its position and a
 * message stripped of quoted numbers and control characters.
 */
#include "core/testing/toml_oracle.hpp"

#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/try.hpp"

namespace corvane::core::inventory::oracle {

using records::ValueKind;

// The typed getters dereference what toml++ returns for that type, which is null for any other, so
// a caller must check kind() first. m_keys is filled for tables only and runs parallel to
// m_children; the key getters are therefore valid only on a table, with an index below size().
class TomlTree::Node final : public records::OtherNode {
public:
    explicit Node(const toml::node& node) : m_node(&node) {}

    ValueKind kind() const override {
        switch (m_node->type()) {
            case toml::node_type::table:
                return ValueKind::table;
            case toml::node_type::array:
                return ValueKind::array;
            case toml::node_type::string:
                return ValueKind::string;
            case toml::node_type::integer:
                return ValueKind::integer;
            case toml::node_type::floating_point:
                return ValueKind::floating;
            case toml::node_type::boolean:
                return ValueKind::boolean;
            // Dates, times and date-times all end up here.
            default:
                return ValueKind::datetime;
        }
    }
    std::string string() const override { return m_node->as_string()->get(); }
    bool boolean() const override { return m_node->as_boolean()->get(); }
    std::int64_t integer() const override { return m_node->as_integer()->get(); }
    double floating() const override { return m_node->as_floating_point()->get(); }
    std::size_t size() const override { return m_children.size(); }
    const OtherNode& at(std::size_t index) const override { return *m_children[index]; }
    std::string_view key_at(std::size_t index) const override { return m_keys[index]->str(); }
    std::size_t key_line(std::size_t index) const override { return m_keys[index]->source().begin.line; }
    std::size_t key_column(std::size_t index) const override { return m_keys[index]->source().begin.column; }
    std::size_t line() const override { return m_node->source().begin.line; }
    std::size_t column() const override { return m_node->source().begin.column; }

private:
    friend class TomlTree;
    const toml::node* m_node;
    std::vector<const Node*> m_children;
    std::vector<const toml::key*> m_keys;
};

TomlTree::~TomlTree() = default;

TomlTree::TomlTree(const toml::node& root) {
    add(root);
}

records::ValueRef TomlTree::root() const {
    // add() stores a node before descending into it, so the first one is the root.
    return records::ValueRef(m_nodes.front());
}

const TomlTree::Node& TomlTree::add(const toml::node& node) {
    // This reference is used again after the recursive calls have appended more nodes, so m_nodes
    // must not move its elements when it grows. The child pointers depend on that too.
    Node& added = m_nodes.emplace_back(node);
    if (const auto* table = node.as_table()) {
        // toml++ keeps a table's keys in ascending byte order.
        for (auto&& [key, value] : *table) {
            added.m_keys.push_back(&key);
            added.m_children.push_back(&add(value));
        }
    } else if (const auto* array = node.as_array()) {
        for (const auto& element : *array) added.m_children.push_back(&add(element));
    }
    return added;
}

namespace {

// toml++ quotes a number it cannot hold in its message; the number may be a
// secret typed without quotes.
std::string sanitize_syntax_message(std::string_view description) {
    // Keeps the reason and drops the number: `'99999999999999999999' is not representable in 64
    // bits` becomes `value is not representable in 64 bits`.
    static const RE2 quoted_number(
        "'[^']*' (is not representable in 64 bits|could not be interpreted as a value)");
    static const RE2 interpret("interpret '[^']*' as a value");
    std::string text(description);
    RE2::GlobalReplace(&text, quoted_number, "value \\1");
    RE2::GlobalReplace(&text, interpret, "interpret the value");
    // It also quotes the character it stopped at, line breaks included.
    std::string out;
    // Taken as unsigned, bytes from 0x80 up don't compare as below 0x20, so UTF-8 text passes
    // unchanged, while an escape byte becomes `\x1b`.
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::expected<toml::table, ReadError> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return std::unexpected(ReadError{sanitize_syntax_message(e.description()), begin.line, begin.column});
    }
}

}  // namespace corvane::core::inventory::oracle

namespace corvane::core::inventory {

// The table is a named local declared ahead of the tree, so it is destroyed after the nodes that
// point into it.
std::expected<InventoryFile, ReadError> read_inventory_text(std::string_view text) {
    auto table = TRY(oracle::parse_toml(text));
    const oracle::TomlTree tree(table);
    records::Reader reader;
    return records::read_inventory(reader, tree.root());
}

}  // namespace corvane::core::inventory
