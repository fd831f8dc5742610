#pragma once

// Readers for the value kinds an IPC command takes from its arguments object.
// Refusals follow the record readers' four forms ("invalid type: {}, expected {}",
// "invalid value: {}, expected {}", ...). A string's content is never quoted in a
// refusal: a mistyped argument may be a secret.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/try.hpp"

namespace corvane::app {

std::string invalid_type(const JsonInput& value, std::string_view expected);
std::string invalid_value(const JsonInput& value, std::string_view expected);

// ArgReader<T>::read turns one JSON value into T or a refusal text;
// ArgReader<T>::kind names the kind for the command table's listing.
// A record type takes part by providing
//   static std::expected<T, std::string> read_json(const JsonInput&);
//   static constexpr std::string_view kind_name = "DeviceInput";
template <class T>
struct ArgReader {
    static std::expected<T, std::string> read(const JsonInput& v) { return T::read_json(v); }
    static constexpr std::string_view kind = T::kind_name;
};

template <>
struct ArgReader<std::string> {
    static std::expected<std::string, std::string> read(const JsonInput& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
    static constexpr std::string_view kind = "text";
};

template <>
struct ArgReader<bool> {
    static std::expected<bool, std::string> read(const JsonInput& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
    static constexpr std::string_view kind = "flag";
};

template <class U>
requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) struct ArgReader<U> {
    static constexpr std::string_view kind = sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";

    static std::expected<U, std::string> read(const JsonInput& v) {
        // Non-negative numbers may be held signed or unsigned, depending on their origin.
        if (v.is_number_integer()) {
            if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
                return std::unexpected(invalid_value(v, kind));
            auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, kind));
            return static_cast<U>(n);
        }
        return std::unexpected(invalid_type(v, kind));
    }
};

template <>
struct ArgReader<std::filesystem::path> {
    static std::expected<std::filesystem::path, std::string> read(const JsonInput& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
        return std::filesystem::path(v.get<std::string>());
    }
    static constexpr std::string_view kind = "path";
};

template <class T>
struct ArgReader<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const JsonInput& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            out.push_back(TRY(ArgReader<T>::read(item)));
        }
        return out;
    }
    static constexpr std::string_view kind = std::is_same_v<T, std::string> ? "list of text"
                                             : std::is_same_v<T, std::pair<std::string, std::string>>
                                                 ? "list of pairs"
                                                 : "list";
};

template <>
struct ArgReader<std::pair<std::string, std::string>> {
    static std::expected<std::pair<std::string, std::string>, std::string> read(const JsonInput& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
        if (v.size() != 2)
            return std::unexpected("invalid length " + std::to_string(v.size()) +
                                   ", expected a tuple of size 2");
        auto first = TRY(ArgReader<std::string>::read(v[0]));
        auto second = TRY(ArgReader<std::string>::read(v[1]));
        return std::pair{std::move(first), std::move(second)};
    }
    static constexpr std::string_view kind = "pair";
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};

}  // namespace corvane::app
