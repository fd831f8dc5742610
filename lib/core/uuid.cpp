/*
 * Formats sixteen random bytes from OpenSSL as a UUID, and ends the process rather than return a
 * predictable one.
 */
#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

namespace corvane::core {

std::string new_uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The system random source failing is not recoverable here.
        std::abort();
    }
    // Bytes 6 and 8 carry the version and variant, so the third group starts with "4" and the
    // fourth with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:"
        "02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace corvane::core
