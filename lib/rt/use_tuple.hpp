#pragma once

// The completion token for an Asio operation whose failure is a value rather
// than an exception: `auto [ec, n] = co_await op(..., rt::use_tuple);`. A
// cancelled wait then returns operation_aborted like any other error.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::rt {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace corvane::rt
