#pragma once

// The form of a display filter: tokens, the expression tree and the errors
// that point at the character. What the names mean is filter.hpp's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pcap/dissect.hpp"
#include "pcap/ip.hpp"

namespace corvane::pcap {

__extension__ typedef __int128 i128;

std::string i128_to_string(i128 value);

// A number with a fraction, in millionths: rounded half away from zero, held
// at the limits of the range, not-a-number as 0.
i128 millionths(double value);

enum class CmpOp : std::uint8_t { eq, ne, gt, ge, lt, le, contains, in };

std::string_view cmp_op_text(CmpOp op);

struct Cidr {
    IpAddr addr;
    std::uint8_t prefix = 0;
    bool operator==(const Cidr&) const = default;
};

struct Value {
    enum class Kind : std::uint8_t { num, text, ip, cidr, mac, set };
    std::variant<i128, std::string, IpAddr, Cidr, MacAddr, std::vector<Value>> v;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    bool operator==(const Value&) const = default;
};

struct Tok {
    enum class Kind : std::uint8_t {
        word,
        num,
        str,
        ip,
        cidr,
        mac,
        op,
        and_,
        or_,
        not_,
        l_paren,
        r_paren,
        l_brace,
        r_brace,
        comma,
    };
    Kind kind = Kind::word;
    std::variant<std::monostate, std::string, i128, IpAddr, Cidr, MacAddr, CmpOp> payload;

    bool operator==(const Tok&) const = default;
};

struct Spanned {
    Tok tok;
    std::size_t start = 0;
};

std::string describe(const Tok& tok);

class FilterError {
public:
    FilterError(std::string text, std::size_t position) : m_text(std::move(text)), m_position(position) {}

    // What is wrong, without where.
    const std::string& text() const noexcept { return m_text; }
    // The byte offset it points at, counted from 0.
    std::size_t position() const noexcept { return m_position; }
    // "text (at character N)", N counted from 1.
    std::string message() const;
    bool operator==(const FilterError&) const = default;

private:
    std::string m_text;
    std::size_t m_position;
};

// The tree lives in one vector, so that freeing it never recurses whatever
// its shape; children are indices into `nodes`.
struct ExprNode {
    enum class Kind : std::uint8_t { proto, present, compare, not_, and_, or_ };
    static constexpr std::uint32_t none = UINT32_MAX;

    Kind kind = Kind::proto;
    Proto proto = Proto::data;
    CmpOp op = CmpOp::eq;
    // Set by compiling: the field's place in the catalogue.
    std::uint8_t field_id = 0;
    std::string field;
    std::size_t position = 0;
    Value value;
    std::uint32_t left = none;  // the child of Not
    std::uint32_t right = none;
};

struct Expr {
    std::vector<ExprNode> nodes;
    std::uint32_t root = ExprNode::none;

    const ExprNode& at(std::uint32_t id) const { return nodes[id]; }
};

// How deeply "(" and "not" may nest; the walks over the tree recurse per level.
inline constexpr std::size_t max_filter_depth = 256;

std::expected<std::vector<Spanned>, FilterError> tokenize(std::string_view text);
std::expected<Expr, FilterError> parse(std::string_view text);

}  // namespace corvane::pcap
