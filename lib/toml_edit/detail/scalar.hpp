#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "toml_edit/detail/model.hpp"
#include "toml_edit/value.hpp"

namespace corvane::toml_edit::detail {

// A number, date or time token, read and checked in one pass.
struct Scalar {
    ValueKind kind = ValueKind::integer;
    std::int64_t integer = 0;
    double real = 0;
    DateTime date_time;
};

// Reads an unquoted token (integer, float including inf and nan, offset or
// local date-time, local date, local time). On failure fills error.
bool read_scalar(std::string_view token, Scalar& out, std::string& error);

// Limits of the reference reader (toml++) that TOML itself does not set; a
// document past them is refused so that every accepted document reads there.
inline constexpr std::size_t kMaxTokenLength = 126;
inline constexpr std::size_t kMaxFractionDigits = 64;
inline constexpr std::size_t kMaxNesting = 256;
// Tables nested through long keys ([a.a.a...]): TOML sets no limit, but toml++
// overflows its stack somewhere past 20 000 levels, and no real document
// comes near this.
inline constexpr std::size_t kMaxTableDepth = 1000;

bool valid_date(const Date& d);
bool valid_time(const Time& t);

}  // namespace corvane::toml_edit::detail
