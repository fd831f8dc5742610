#pragma once

// A small read-only element tree over expat for the XML readers. The text is
// already decoded, so the parser is told it is UTF-8 whatever the document
// declares; a document type declaration stops the parse (no entity
// definitions, no external subsets), and so does nesting deeper than
// max_depth, so walking the tree recursively stays bounded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::import::xml {

inline constexpr std::size_t max_depth = 512;
// A node takes about a hundred bytes, a few bytes of text make one: a file of
// empty elements is refused past this many rather than grown to gigabytes.
inline constexpr std::size_t max_nodes = 2097152;

struct Node {
    enum class Kind : std::uint8_t { element, text, other };
    Kind kind = Kind::element;
    // Elements: the local name. Text nodes: the text.
    std::string value;
    std::vector<std::pair<std::string, std::string>> attributes;  // local names, document order
    std::vector<std::size_t> children;                            // node indices
};

class Document {
public:
    // The error is the parser's description with its line and column.
    static std::expected<Document, std::string> parse(std::string_view text);

    const Node& root() const { return m_nodes[m_root]; }
    const Node& node(std::size_t i) const { return m_nodes[i]; }

    // Direct child elements, in order.
    template <class F>
    void for_each_child_element(const Node& parent, F&& f) const {
        for (const auto i : parent.children)
            if (m_nodes[i].kind == Node::Kind::element) f(m_nodes[i]);
    }
    // The first child element of that name.
    const Node* first_child(const Node& parent, std::string_view name) const;
    // The trimmed text of the element's first child node when it is text;
    // absent when empty or missing.
    std::optional<std::string> text(const Node& element) const;
    // Whether that text would be present, without copying it.
    bool has_text(const Node& element) const;

private:
    std::vector<Node> m_nodes;
    std::size_t m_root = 0;
    friend struct Builder;
};

// The value of the element's first attribute of that name.
const std::string* attribute(const Node& element, std::string_view name);

}  // namespace corvane::core::import::xml
