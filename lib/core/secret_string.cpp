/*
 * Wipes memory through OPENSSL_cleanse, compares byte strings with CRYPTO_memcmp once their
 * lengths match, and holds the explicit instantiation that the header declares extern.
 */
#include "core/secret_string.hpp"

#include <openssl/crypto.h>

namespace corvane::core {

namespace detail {
void wipe(void* data, std::size_t size) noexcept {
    OPENSSL_cleanse(data, size);
}
}  // namespace detail

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

template class BasicSecretString<std::allocator<char>>;

}  // namespace corvane::core
