/*
 * Copies whole files byte for byte, in binary mode: slurp() gives an empty string for a file it
 * cannot open, and spit() replaces whatever the file held.
 */
#pragma once

// Whole-file reads and writes for the tests' fixtures.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::e2e {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace corvane::e2e
