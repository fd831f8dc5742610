#include "policy/error.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::policy {

PolicyError PolicyError::read(std::filesystem::path path, std::string io_error) {
    PolicyError e;
    e.m_kind = Kind::read;
    e.m_path = std::move(path);
    e.m_detail = std::move(io_error);
    return e;
}

PolicyError PolicyError::parse(std::filesystem::path path, std::string reader_error) {
    PolicyError e = read(std::move(path), std::move(reader_error));
    e.m_kind = Kind::parse;
    return e;
}

PolicyError PolicyError::invalid_regex(std::filesystem::path path, std::string pattern,
                                       std::string engine_error) {
    PolicyError e = read(std::move(path), std::move(engine_error));
    e.m_kind = Kind::invalid_regex;
    e.m_subject = std::move(pattern);
    return e;
}

PolicyError PolicyError::vendor_stem(std::filesystem::path path, std::string stem) {
    PolicyError e = read(std::move(path), {});
    e.m_kind = Kind::vendor_stem;
    e.m_subject = std::move(stem);
    return e;
}

PolicyError PolicyError::schema(std::filesystem::path path, std::string message) {
    PolicyError e = read(std::move(path), std::move(message));
    e.m_kind = Kind::schema;
    return e;
}

std::string PolicyError::message() const {
    const std::string where = core::utf8_lossy(m_path.native());
    switch (m_kind) {
        case Kind::read:
            return fmt::format("policy file {} could not be read: {}", where, m_detail);
        case Kind::parse:
            return fmt::format("policy file {} failed to parse: {}", where, m_detail);
        case Kind::invalid_regex:
            return fmt::format("policy file {}: invalid regex {}: {}", where, quote_text(m_subject),
                               m_detail);
        case Kind::vendor_stem:
            return fmt::format("policy file {}: unknown vendor stem {}", where, quote_text(m_subject));
        case Kind::schema:
            return fmt::format("policy file {} schema: {}", where, m_detail);
    }
    return {};
}

}  // namespace corvane::policy
