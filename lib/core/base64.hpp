#pragma once

// Standard base64 (RFC 4648 alphabet) without "=" padding: the form terminal
// bytes cross the IPC boundary in, and the form age files use. Decoding takes
// exactly one spelling per value: no padding, no left-over bits.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::core {

std::string base64_encode_unpadded(std::string_view bytes);

// The error names the fault: "Invalid symbol {value}, offset {pos}.",
// "Invalid input length.", "Invalid last symbol {value}, offset {pos}." or
// "Invalid padding".
std::expected<std::string, std::string> base64_decode_unpadded(std::string_view text);

}  // namespace corvane::core
