/*
 * Turns a command's JSON argument into a record through the shared record readers: a table is
 * matched by field name, an array by position, and anything else is refused as the wrong type. The
 * field templates at the end tie one JSON value to one member of whichever record type uses them.
 */
#pragma once

// Argument records of the commands: a JSON object by key, or an array of
// the values in declaration order, with the record readers' refusal texts.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "core/inventory/record_reader.hpp"
#include "core/json.hpp"

namespace corvane::app::record_args {

namespace rec = core::inventory::records;

// Fields and names share N, so lists of different lengths do not compile.
template <class Rec, std::size_t N>
std::expected<Rec, std::string> read(const JsonInput& value, const std::array<rec::Field<Rec>, N>& fields,
                                     const std::array<std::string_view, N>& names, std::string_view record,
                                     std::string_view record_with_length) {
    rec::Reader reader;
    rec::ValueRef v(value);
    Rec out;
    rec::Status s;
    if (v.kind() == rec::ValueRef::Kind::table)
        s = rec::read_map_fields(reader, v, out, fields, names, rec::UnknownKeys::skip);
    else if (v.kind() == rec::ValueRef::Kind::array)
        s = rec::read_seq_fields(reader, v, out, fields, record_with_length);
    else
        s = reader.invalid_type(v, record);
    // On failure the partly filled record is dropped and only the message goes out.
    if (!s) return std::unexpected(s.error().message());
    return out;
}

template <class Rec>
constexpr rec::Field<Rec> host{
    true, false, [](rec::Reader& r, rec::ValueRef v, Rec& a) { return rec::read_string(r, v, a.host); }};
template <class Rec>
constexpr rec::Field<Rec> port{
    true, false, [](rec::Reader& r, rec::ValueRef v, Rec& a) { return rec::read_u16(r, v, a.port); }};

}  // namespace corvane::app::record_args
