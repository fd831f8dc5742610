#pragma once

// A record's fields as one table of rows (key, member, presence, whether it is
// always written, label), which the TOML and JSON readers and writers walk at
// compile time. A table is a type with `static constexpr auto rows()`, a tuple
// of rows; a member of a base record serves every record derived from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace corvane::core::inventory {

// Whether a key must be there: `required` in every form; `positional` may be
// left out of a table but not off the array form; `trailing` may be left out
// of both (a trailing run of them off the array form).
enum class Presence : std::uint8_t { required, positional, trailing };

// Whether a writer leaves out a value equal to the default record's (never a
// required one's).
enum class Written : std::uint8_t { unless_default, always };

// One row: the key in the file and on the wire, the member (whose type says
// how it is read and written), its presence, and how a refusal of a line break
// in its text names it (empty: the value is not text, or is checked on its own).
template <class Rec, class M>
struct FieldRow {
    std::string_view key;
    M Rec::*member;
    Presence presence;
    std::string_view label = {};
    Written written = Written::unless_default;

    using Member = M;

    constexpr bool always_written() const {
        return presence == Presence::required || written == Written::always;
    }
};

template <class Rec, class M>
constexpr FieldRow<Rec, M> field_row(std::string_view key, M Rec::*member, Presence presence,
                                     std::string_view label = {}, Written written = Written::unless_default) {
    return {key, member, presence, label, written};
}

template <class Table>
inline constexpr std::size_t row_count = std::tuple_size_v<decltype(Table::rows())>;

// The I-th row, as a constant.
template <class Table, std::size_t I>
inline constexpr auto row_at = std::get<I>(Table::rows());

// Calls f(row) for each row, in order.
template <class Table, class F>
constexpr void for_each_row(F&& f) {
    std::apply([&f](const auto&... row) { (f(row), ...); }, Table::rows());
}

// Calls f(std::integral_constant<std::size_t, I>{}) for each row index: what
// a table of function pointers is built from.
template <class Table, class F>
constexpr auto map_rows(F&& f) {
    return [&f]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{f(std::integral_constant<std::size_t, I>{})...};
    }
    (std::make_index_sequence<row_count<Table>>{});
}

// The keys in table order.
template <class Table>
constexpr auto keys_of() {
    return std::apply(
        [](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.key...}; },
        Table::rows());
}

// Moves each row's member of `from` into the same row's member of `to`; the
// tables list the same keys in the same order. take(to_member, from_member)
// does the move, converting where the types differ.
template <class ToTable, class FromTable, class To, class From, class Take>
constexpr void move_rows(To& to, From&& from, Take&& take) {
    static_assert(keys_of<ToTable>() == keys_of<FromTable>());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (take(to.*(row_at<ToTable, I>.member), std::move(from.*(row_at<FromTable, I>.member))), ...);
    }
    (std::make_index_sequence<row_count<ToTable>>{});
}

}  // namespace corvane::core::inventory
