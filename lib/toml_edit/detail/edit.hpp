#pragma once

#include <expected>
#include <string_view>

#include "toml_edit/detail/model.hpp"
#include "toml_edit/error.hpp"
#include "toml_edit/value.hpp"

namespace corvane::toml_edit::detail {

// Each operation checks its arguments first and changes nothing when it fails.
std::expected<Id, EditError> insert_value(Model& m, Id table, std::string_view key,
                                          const Value& value);  // value id
// Like insert_value, but on the line above the key-value `before` when that is
// a line of the table's own section; else after the table's last key.
std::expected<Id, EditError> insert_value_before(Model& m, Id table, std::string_view key, const Value& value,
                                                 std::string_view before);  // value id
std::expected<Id, EditError> set_value(Model& m, Id table, std::string_view key,
                                       const Value& value);  // value id
std::expected<Id, EditError> insert_table(Model& m, Id table, std::string_view key,
                                          const Table& content);                                // table id
std::expected<Id, EditError> insert_array_of_tables(Model& m, Id table, std::string_view key);  // array id
std::expected<void, EditError> remove_key(Model& m, Id table, std::string_view key);
std::expected<void, EditError> assign_table(Model& m, Id table, const Table& content);

std::expected<Id, EditError> push_table(Model& m, Id aot, const Table& content);  // table id
std::expected<void, EditError> erase_table(Model& m, Id aot, std::size_t index);

std::expected<Id, EditError> array_push(Model& m, Id array, const Value& value);  // value id
std::expected<Id, EditError> array_replace(Model& m, Id array, std::size_t index, const Value& value);
std::expected<void, EditError> array_erase(Model& m, Id array, std::size_t index);

// Line of a dotted table's first key-value, 0 when it has none.
std::size_t line_of_dotted(const Model& m, Id table);

}  // namespace corvane::toml_edit::detail
