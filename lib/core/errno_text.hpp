#pragma once

#include <string>
#include <system_error>

namespace corvane::core {

// The C library's text for an errno value, for messages about system calls.
inline std::string errno_text(int e) {
    return std::error_code(e, std::system_category()).message();
}

}  // namespace corvane::core
