#pragma once

// What a display filter means: the field catalogue, compiling (names checked,
// with a suggestion for a near miss) and deciding one packet, from its index
// record alone or with its dissection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcap/dissect.hpp"
#include "pcap/filter_parse.hpp"
#include "pcap/index.hpp"

namespace corvane::pcap {

struct FieldSpec {
    std::string_view name;
    std::string_view description;
    bool needs_dissection = false;
    bool is_flag = false;
};

// The 90 fields, in the order they are listed to the user.
std::span<const FieldSpec> filter_fields();

// The protocols one of whose layers carries the dissected field: a packet whose
// record shows none of them has no such field. All bits for a field not read
// from a dissection.
std::uint64_t field_protocols(std::string_view name);

// Hands the evaluation the packet's dissection the first time a term needs
// it; null when the packet cannot be re-read.
class DissectionSource {
public:
    virtual const Dissection* get() = 0;

protected:
    ~DissectionSource() = default;
};

class Filter {
public:
    static std::expected<Filter, FilterError> compile(std::string_view text);

    // From the packet's record alone; dissection-only fields are absent.
    bool matches_index(const CaptureIndex& index, std::size_t n) const;
    // From the record together with the packet's dissection.
    bool matches(const CaptureIndex& index, std::size_t n, const Dissection& dissection) const;
    // Asks `source` only when a term reads a field the record says the packet
    // may carry. A packet whose needed dissection cannot be had does not match.
    bool matches(const CaptureIndex& index, std::size_t n, DissectionSource& source) const;

    // The positions (0-based, ascending) of the indexed packets selected.
    // Packets are re-read only where a term needs their dissection.
    std::expected<std::vector<std::uint64_t>, PcapError> select(const CaptureFile& file,
                                                                const CaptureIndex& index) const;

    bool needs_dissection() const { return m_needs_dissection; }
    // Whether a field of the link layer is read, which dissect_upper_layers leaves out.
    bool needs_lower_layers() const { return m_needs_lower_layers; }
    const Expr& expr() const { return m_expr; }

private:
    Filter(Expr expr, bool needs_dissection);

    Expr m_expr;
    // Each node's parent, for walking chains of one operator without recursion.
    std::vector<std::uint32_t> m_parent;
    bool m_needs_dissection = false;
    bool m_needs_lower_layers = false;
};

// The Levenshtein distance in Unicode characters.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The text a value compares as: decimal, the text, the address, a/len, aa:bb:...
std::string render_value(const Value& value);

}  // namespace corvane::pcap
