#pragma once

#include <cstddef>
#include <string>

namespace corvane::cloud_client {

// The public roots strict TLS trusts, concatenated PEM, compiled in.
const std::string& builtin_roots_pem();
std::size_t builtin_root_count();

}  // namespace corvane::cloud_client
