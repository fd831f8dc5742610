#pragma once

// The error of the policy loader. Every text begins "policy file " and the
// path of the file (or folder) concerned.

#include <filesystem>
#include <string>

#include "core/utf8.hpp"

namespace corvane::policy {

class PolicyError {
public:
    enum class Kind { read, parse, invalid_regex, vendor_stem, schema };

    // `detail` is the I/O error's text (Read), the YAML reader's text (Parse),
    // the regular-expression engine's text (InvalidRegex) or the schema
    // message (Schema); `subject` is the pattern or the stem.
    static PolicyError read(std::filesystem::path path, std::string io_error);
    static PolicyError parse(std::filesystem::path path, std::string reader_error);
    static PolicyError invalid_regex(std::filesystem::path path, std::string pattern,
                                     std::string engine_error);
    static PolicyError vendor_stem(std::filesystem::path path, std::string stem);
    static PolicyError schema(std::filesystem::path path, std::string message);

    Kind kind() const { return m_kind; }
    const std::filesystem::path& path() const { return m_path; }
    std::string message() const;

private:
    Kind m_kind = Kind::read;
    std::filesystem::path m_path;
    std::string m_subject;
    std::string m_detail;
};

using core::quote_text;

}  // namespace corvane::policy
