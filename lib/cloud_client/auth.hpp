#pragma once

// The cloud client's share of the browser sign-in: the one-time state and the
// hand-over of the callback's tokens to the store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud_client/error.hpp"
#include "cloud_client/tokens.hpp"
#include "core/secret_string.hpp"

namespace corvane::cloud_client {

// 64 lower-case hexadecimal digits from 32 bytes of the system's random
// source; nothing when that source cannot be read.
std::optional<std::string> generate_signin_state();

asio::awaitable<std::expected<void, Error>> handle_callback_tokens(TokenStore& tokens,
                                                                   core::SecretString access,
                                                                   core::SecretString refresh);

// The decoded value of the first pair of an application/x-www-form-urlencoded
// query whose decoded name is `key` ("+" is a space, invalid UTF-8 becomes
// U+FFFD). `query` is the text after "?", without any fragment.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace corvane::cloud_client
