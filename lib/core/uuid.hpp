#pragma once

#include <string>

namespace corvane::core {

// A random UUID version 4, lower-case and hyphenated (8-4-4-4-12).
std::string new_uuid_v4();

}  // namespace corvane::core
