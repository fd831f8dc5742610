#pragma once

// Standard base64 (RFC 4648 alphabet), the one codec of the tree. The unpadded
// form is what terminal bytes cross the IPC boundary in and what age files and
// OpenSSH fingerprints use; the padded form is what key files, minisign files
// and HTTP headers carry. Decoding takes exactly one spelling per value: no
// whitespace, padding only where the form has it, no left-over bits.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::core {

std::string base64_encode_unpadded(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// Length of base64_encode(bytes) for bytes.size() == size.
constexpr std::size_t base64_encoded_size(std::size_t size) {
    return 4 * ((size + 2) / 3);
}

// base64_encode written into `out` (at least base64_encoded_size long), for
// callers that keep the text in wiped memory. Returns the length written.
std::size_t base64_encode_into(std::string_view bytes, std::span<char> out);

// The error names the fault: "Invalid symbol {value}, offset {pos}.",
// "Invalid input length.", "Invalid last symbol {value}, offset {pos}." or
// "Invalid padding".
std::expected<std::string, std::string> base64_decode_unpadded(std::string_view text);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// base64_decode written into `out` (at least text.size() / 4 * 3 long), for
// callers that keep the bytes in wiped memory. Returns the length written.
std::expected<std::size_t, std::string> base64_decode_into(std::string_view text,
                                                           std::span<unsigned char> out);

}  // namespace corvane::core
